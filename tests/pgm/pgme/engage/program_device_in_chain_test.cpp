// One device of a scanned chain programmed from a file, with no chain description.
#include "engage_fixture.h"

#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_pof_image_writer.h"
#include "platform/sim/models/sim_flash_fpga.h"

#include <filesystem>

namespace
{
constexpr uint32_t UNKNOWN_IDCODE = 0x0BADC0DD;
constexpr unsigned FAILED_TO_INVOKE = 209029;

// A TAP the catalogue does not know by IDCODE. It notes whether the device index held a user
// device for its IDCODE while the run shifted through it.
class WITNESS_TAP : public SIM_TAP_DEVICE
{
public:
    explicit WITNESS_TAP(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description) {}
    bool m_user_device_seen = false;
    unsigned m_instructions = 0;

protected:
    void on_instruction(uint32_t) override
    {
        ++m_instructions;
        bool is_user = false;
        if (ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(UNKNOWN_IDCODE), is_user, false))
            m_user_device_seen = true;
    }
};

class PROGRAM_DEVICE_IN_CHAIN_TEST : public ENGAGE_TEST
{
protected:
    WITNESS_TAP& add_witness(SIM_CABLE& cable, const std::string& name)
    {
        SIM_DEVICE_DESCRIPTION description{"witness", name, UNKNOWN_IDCODE, 10, 0x059, {}};
        return static_cast<WITNESS_TAP&>(cable.chain().add(std::make_unique<WITNESS_TAP>(description)));
    }

    bool program(unsigned index, const std::string& path, int op_mask = -1)
    {
        m_posted.clear();
        return pgme_program_device_in_chain(m_cable_id, index, path.c_str(), &m_meter, op_mask, nullptr);
    }

    std::size_t pof_images_left() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
            if (entry.path().filename().string().rfind("pgm_pof_image_", 0) == 0)
                ++count;
        return count;
    }

    unsigned m_meter = 0;
};
} // namespace

TEST_F(PROGRAM_DEVICE_IN_CHAIN_TEST, ProgramsTheTargetAndLeavesTheOthers)
{
    install({"ar5c10", "ar5c10", "cw7a50"});
    const std::string file = sof("ar5c10", 21);
    EXPECT_TRUE(program(1, file));
    EXPECT_FALSE(fpga(0).configuration().conf_done());
    EXPECT_TRUE(fpga(1).configuration().conf_done());
    EXPECT_FALSE(fpga(2).configuration().conf_done());
    EXPECT_EQ(m_meter, 100u);
    EXPECT_EQ(count(FAILED_TO_INVOKE), 0u);
    expect_nothing_held();

    bool result = false;
    EXPECT_TRUE(pgme_export_program_device_in_chain(m_cable_id, 0, file.c_str(), &m_meter, &result));
    EXPECT_TRUE(result);
    EXPECT_TRUE(fpga(0).configuration().conf_done());

    // A negative mask takes the device's own operations away; a positive one keeps them.
    install({"ar5c10"});
    EXPECT_FALSE(program(0, file, int(0x80000003)));
    EXPECT_FALSE(fpga(0).configuration().conf_done());
    EXPECT_TRUE(program(0, file, 2));
    EXPECT_TRUE(fpga(0).configuration().conf_done());
}

TEST_F(PROGRAM_DEVICE_IN_CHAIN_TEST, SetUpFailuresPostOneMessage)
{
    install({"ar5c10", "ar5c10"});
    const std::string file = sof("ar5c10", 22);
    EXPECT_FALSE(program(2, file));
    EXPECT_EQ(ids(), (std::vector<unsigned>{FAILED_TO_INVOKE}));
    EXPECT_EQ(text_of(FAILED_TO_INVOKE), "Can't invoke Programmer to configure device");

    m_posted.clear();
    EXPECT_FALSE(pgme_program_device_in_chain(m_cable_id, 0, nullptr, &m_meter, -1, nullptr));
    EXPECT_EQ(ids(), (std::vector<unsigned>{FAILED_TO_INVOKE}));

    EXPECT_FALSE(pgme_program_device_in_chain(m_cable_id + 7, 0, file.c_str(), &m_meter, -1, nullptr));
    EXPECT_EQ(count(FAILED_TO_INVOKE), 2u);

    // Another session holds the chain past the lock's time-out.
    gen_clock_set_virtual(true);
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(m_cable_id, &other, 0), 0);
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0);
    EXPECT_FALSE(program(0, file));
    EXPECT_EQ(ids(), (std::vector<unsigned>{FAILED_TO_INVOKE}));
    hwl_unlock_chain(other.chain);

    // An unreadable file is the reader's to report.
    EXPECT_FALSE(program(0, m_dir.file("missing.sof")));
    EXPECT_EQ(count(FAILED_TO_INVOKE), 0u);
    EXPECT_FALSE(m_posted.empty());
}

TEST_F(PROGRAM_DEVICE_IN_CHAIN_TEST, ScannedDevicesAreIdentifiedByNameThenIdcode)
{
    // name of the unknown TAP, whether a user device stood for it during the run
    const std::pair<const char*, bool> cases[] = {
        {"mystery", true},
        {"ls3e20/rev2", false},   // the part before the '/' is known
        {"/ls3e20", true},        // no split: straight to the IDCODE
    };
    for (const auto& [name, user_device] : cases)
    {
        SIM_CABLE& cable = install({"ar5c10"});
        WITNESS_TAP& witness = add_witness(cable, name);
        const std::string file = sof("ar5c10", 23);
        EXPECT_TRUE(program(0, file)) << name;
        EXPECT_TRUE(fpga(0).configuration().conf_done()) << name;
        EXPECT_GT(witness.m_instructions, 0u) << name;
        EXPECT_EQ(witness.m_user_device_seen, user_device) << name;
        // The user device made for the run is gone with it.
        bool is_user = false;
        EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(UNKNOWN_IDCODE), is_user, false), nullptr)
            << name;
    }
}

TEST_F(PROGRAM_DEVICE_IN_CHAIN_TEST, ClockAdjustedByTheScanIsReported)
{
    struct CASE
    {
        unsigned long before, after;
        const char* text;   // null: nothing posted
    };
    const CASE cases[] = {
        {24000000, 6000000, "Hardware frequency is auto-adjusted to 6 MHz"},
        {16000000, 12500000, "Hardware frequency is auto-adjusted to 12500 kHz"},
        {24000000, 24000000, nullptr},
    };
    for (const CASE& c : cases)
    {
        SIM_CABLE& cable = install({"ar5c10"});
        cable.set_parameter("JtagClock", c.before);
        cable.set_parameter("JtagClockAutoAdjust", 1);
        cable.set_parameter("JtagClockAdjusted", c.after);
        // The cable scans again only for a chain it has not scanned yet.
        EXPECT_TRUE(program(0, sof("ar5c10", 24))) << c.after;
        EXPECT_EQ(count(20419), c.text ? 1u : 0u) << c.after;
        if (c.text)
        {
            EXPECT_EQ(text_of(20419), c.text);
        }
    }
}

// A flash FPGA's SOF goes to its flash through a POF image in the temporary folder, which no run leaves.
TEST_F(PROGRAM_DEVICE_IN_CHAIN_TEST, TemporaryPofImageIsGoneAfterEveryRun)
{
    gen_set_temp_path(m_dir.path());
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_SOF;
    file.device = "zb10m08";
    file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(256, 25));
    const std::string path = m_dir.file("flash_fpga.sof");
    ASSERT_TRUE(file.write(path));
    // The writer does convert this file (into the temporary folder).
    const char* converted = path.c_str();
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(converted) && PGMIO_POF_IMAGE_WRITER::write_pof_image(&converted));
    EXPECT_EQ(pof_images_left(), 1u);
    std::filesystem::remove(converted);
    PGMIO_POF_IMAGE_WRITER::release_path(converted);

    // The device's own operation, then the flash's program and verify in place of it.
    for (const int op_mask : {-1, int(0x80000003)})
    {
        SCOPED_TRACE(op_mask);
        install({"zb10m08"}, "flash_fpga");
        EXPECT_TRUE(program(0, path, op_mask));
        expect_clean_success();
        const auto& device = dynamic_cast<const SIM_FLASH_FPGA&>(m_world->cable(0).chain().device(0));
        EXPECT_EQ(device.flash_bytes(0, uint32_t(file.config.size())), file.config);
        EXPECT_EQ(pof_images_left(), 0u);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    gen_set_temp_path("");
}
