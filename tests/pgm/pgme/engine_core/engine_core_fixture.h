// Shared fixture of the engine-core tests: records posted messages, turns internal errors into
// exceptions, and builds chain elements from the device index.
#pragma once

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Gives the engine tests an exception to catch where the engine reports an internal error, along
// with recorded messages and ready-made chain elements. SetUp installs a throwing hook and
// TearDown puts the previous one back, so a derived fixture that overrides either must call the
// base. Elements belong to the fixture, and chains built from them hold plain pointers that are
// valid only while their elements live.
struct INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class ENGINE_CORE_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous_hook = msg_set_internal_error_hook(
            [](const std::string& text, const char*, const char*, int) { throw INTERNAL_ERROR(text); });
    }

    void TearDown() override
    {
        msg_set_internal_error_hook(m_previous_hook);
    }

    // A new element of a catalogue device, owned by the fixture.
    PGM_CHAIN_ELEMENT* element(const std::string& device_name, unsigned op_mask = 0, const std::string& extension = "")
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(device_name);
        EXPECT_NE(device, nullptr) << device_name;
        // Each element has its own allocation, so pointers handed out earlier stay valid when the
        // vector grows.
        m_elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        PGM_CHAIN_ELEMENT* made = m_elements.back().get();
        made->set_operation_mask(op_mask);
        made->file().extension = extension;
        return made;
    }

    // Adds a flash child behind an element.
    static void add_child(PGM_CHAIN_ELEMENT* parent, const std::string& device_name, unsigned op_mask,
                          int flash_map_type = 0)
    {
        PGM_CHILD child;
        child.kind = PGM_POF_BLOCK_FLASH;
        child.operation_mask = op_mask;
        child.flash_map_type = flash_map_type;
        // An empty name makes a child without a device, and no look-up is done.
        child.sec_device = device_name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(device_name);
        parent->children().push_back(child);
    }

    static std::vector<PGM_CHAIN_ELEMENT*> chain_of(std::initializer_list<PGM_CHAIN_ELEMENT*> elements)
    {
        std::vector<PGM_CHAIN_ELEMENT*> chain(elements);
        // Positions follow the order of the list. An element placed in a second chain loses the
        // position it had in the first.
        for (std::size_t i = 0; i < chain.size(); ++i)
            chain[i]->set_position(static_cast<unsigned>(i));
        return chain;
    }

    std::vector<unsigned> posted_ids() const { return m_recorder.ids(); }

    PGMTEST_MESSAGE_RECORDER m_recorder;
    // Refers to the recorder's own list, so clearing it also empties what posted_ids returns. It
    // must be declared after m_recorder, because members are initialised in order of declaration.
    std::vector<MSG_RECORD>& m_posted = m_recorder.records;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;

private:
    MSG_INTERNAL_ERROR_HOOK m_previous_hook;
};
