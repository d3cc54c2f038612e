// The label of pgmrun engage's progress bar (pgmrun_bar_label.h).
#include "pgmrun_bar_label.h"

#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>

void PGMRUN_BAR_LABEL::follow(const PGME_PROGRAMMER* programmer, const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    *this = PGMRUN_BAR_LABEL{};
    m_programmer = programmer;
    m_chain = chain;
}

namespace
{
// What a pass that posts no stage message does, as the engine tells it: a configuration is
// "configuring", the other operations by their names.
std::string work_doing(const PGME_PROGRAMMER::PROGRESS_WORK& work)
{
    if (!work.configuration || !(work.operations & PGM_OP_PROGRAM))
        return pgmrun_operations_doing(work.operations);
    const std::string rest = pgmrun_operations_doing(work.operations & ~unsigned(PGM_OP_PROGRAM));
    return "configuring" + (rest.empty() ? "" : " and " + rest);
}
} // namespace

void PGMRUN_BAR_LABEL::refresh(bool progress_step)
{
    const auto same_work = [this] {
        const PGME_PROGRAMMER::PROGRESS_WORK& work = m_programmer->get_progress_work();
        return work.operations == m_work.operations && work.configuration == m_work.configuration;
    };
    if (m_programmer && (m_programmer->get_progress_devices() != m_devices || !same_work()))
    {
        m_devices = m_programmer->get_progress_devices();
        m_work = m_programmer->get_progress_work();
        ++m_devices_version;
        // A stage announced before the engine said which devices it works on is theirs.
        if (!m_progressed_in_stage)
            m_stage_version = m_devices_version;
    }
    m_progressed_in_stage = m_progressed_in_stage || progress_step;
}

void PGMRUN_BAR_LABEL::stage_began(const char* doing, unsigned named_device)
{
    refresh(false);
    m_doing = doing;
    m_named_device = named_device;
    m_stage_version = m_devices_version;
    m_progressed_in_stage = false;
}

void PGMRUN_BAR_LABEL::stage_ended() { m_doing = nullptr; }

std::vector<unsigned> PGMRUN_BAR_LABEL::device_numbers() const
{
    std::vector<unsigned> numbers;
    for (const PGM_CHAIN_ELEMENT* element : m_devices)
        if (const unsigned number = m_chain ? pgmrun_device_number(*m_chain, element) : 0)
            numbers.push_back(number);
    return numbers;
}

std::string PGMRUN_BAR_LABEL::devices_text(const std::vector<unsigned>& numbers) const
{
    const std::vector<PGM_CHAIN_ELEMENT*> positions = pgmrun_chain_positions(*m_chain);
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        text += i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ";
        const unsigned number = numbers[i];
        text += number >= 1 && number <= positions.size() ? pgmrun_device_text(*m_chain, *positions[number - 1])
                                                          : std::to_string(number);
    }
    return numbers.empty() ? "" : (numbers.size() == 1 ? "device " : "devices ") + text;
}

std::string PGMRUN_BAR_LABEL::text() const
{
    std::vector<unsigned> numbers = device_numbers();
    // A stage holds while the engine works on the devices it began with, or on the device its
    // message named: a later algorithm's bar is not that stage's.
    const bool named_is_worked_on =
        m_named_device != 0 && std::find(numbers.begin(), numbers.end(), m_named_device) != numbers.end();
    const bool stage_holds = m_doing && (m_stage_version == m_devices_version || named_is_worked_on);
    if (stage_holds && m_named_device != 0)
        numbers = {m_named_device};
    const std::string devices = devices_text(numbers);
    const std::string doing = stage_holds ? m_doing : work_doing(m_work);
    if (doing.empty())
        return devices;
    return devices.empty() ? doing : doing + " " + devices;
}
