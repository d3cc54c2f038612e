// Silicon identification by direct JTAG access: the early rv5m20 samples found by the length of
// their boundary-scan register.
#include "sim_fixture.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/sim/models/sim_flash_cpld.h"
#include "platform/sim/models/sim_rv5m20.h"

namespace
{
constexpr uint32_t RV5M20_IDCODE = 0x020A50DD;

class SILICON_ID_TEST : public SIM_TEST
{
protected:
    static SIM_DEVICE_DESCRIPTION rv5m20(const std::string& revision)
    {
        SIM_DEVICE_DESCRIPTION made = sim_device("rv5m20p", RV5M20_IDCODE, 10, "rv5m20");
        made.options["es"] = revision == "es" ? "1" : "0";
        return made;
    }

    // A description element per device: rv5m20p where the chain has one, else ar5c10.
    std::vector<PGM_CHAIN_ELEMENT*> elements_for(const std::vector<SIM_DEVICE_DESCRIPTION>& devices)
    {
        std::vector<PGM_CHAIN_ELEMENT*> chain;
        for (const SIM_DEVICE_DESCRIPTION& device : devices)
            chain.push_back(element(device.kind == "rv5m20" ? "rv5m20p" : "ar5c10", 0x01));
        for (std::size_t i = 0; i < chain.size(); ++i)
            chain[i]->set_position(static_cast<unsigned>(i));
        return chain;
    }

    // The device is relabelled as the early sample.
    static bool relabelled(const PGM_CHAIN_ELEMENT* element)
    {
        return element->get_device()->get_name() == "rv5m20" && element->get_user_display_name() == "RV5M20-ES";
    }
};
} // namespace

TEST_F(SILICON_ID_TEST, EarlySamplesAreRelabelledByTheirBoundaryScanLength)
{
    // The pattern's run of ones leaves the device after its boundary-scan cells and the bypass cells
    // around it (the check expects it 2634 + 2 bits in for the first of three).
    struct CASE
    {
        const char* name;
        std::vector<SIM_DEVICE_DESCRIPTION> devices;
        std::size_t rv5m20_at;
        bool early;
    };
    const SIM_DEVICE_DESCRIPTION fpga = sim_device("ar5c10", AR5C10_IDCODE, 10, "generic");
    const CASE cases[] = {
        {"lone early sample", {rv5m20("es")}, 0, true},
        {"lone production part", {rv5m20("production")}, 0, false},
        {"first of three", {rv5m20("es"), fpga, fpga}, 0, true},
        {"last of three", {fpga, fpga, rv5m20("es")}, 2, true},
        {"last of three, production", {fpga, fpga, rv5m20("production")}, 2, false},
        // In the middle the check looks 2634 bits plus the larger padding in: 2635 for the middle of
        // three, 2636 for the second and the third of four.
        {"middle of three", {fpga, rv5m20("es"), fpga}, 1, true},
        {"second of four", {fpga, rv5m20("es"), fpga, fpga}, 1, true},
        {"third of four", {fpga, fpga, rv5m20("es"), fpga}, 2, true},
        {"middle of three, production", {fpga, rv5m20("production"), fpga}, 1, false},
    };
    for (const CASE& c : cases)
    {
        install(c.devices);
        std::vector<PGM_CHAIN_ELEMENT*> chain = elements_for(c.devices);
        EXPECT_TRUE(pgme_check_for_y1_device(m_hardware.chain, &chain)) << c.name;
        EXPECT_EQ(relabelled(chain[c.rv5m20_at]), c.early) << c.name;
        const auto& model = dynamic_cast<const SIM_RV5M20&>(m_world->cable(0).chain().device(c.rv5m20_at));
        EXPECT_EQ(model.bsr_scans(), 1ul) << c.name;
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (i != c.rv5m20_at)
            {
                EXPECT_EQ(chain[i]->get_device()->get_name(), "ar5c10") << c.name;
            }
        // Everything is given back: another session locks the chain and opens every device.
        HWL_HARDWARE other{};
        ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
        EXPECT_EQ(hwl_lock_chain(other.chain, 0), 0) << c.name;
        const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, 5};
        for (std::size_t i = 0; i < chain.size(); ++i)
        {
            HWL_OPEN* handle = nullptr;
            EXPECT_EQ(hwl_open_device(other.chain, i, &handle, &claim, 1, "other"), 0) << c.name;
            hwl_close_device(handle);
        }
        hwl_unlock_chain(other.chain);
    }
}

TEST_F(SILICON_ID_TEST, NoRv5m20AndClientFailures)
{
    const SIM_DEVICE_DESCRIPTION fpga = sim_device("ar5c10", AR5C10_IDCODE, 10, "generic");
    install({fpga, fpga});
    std::vector<PGM_CHAIN_ELEMENT*> chain = elements_for({fpga, fpga});
    EXPECT_TRUE(pgme_check_for_y1_device(m_hardware.chain, &chain));
    EXPECT_EQ(chain[0]->get_device()->get_name(), "ar5c10");

    // A chain another session holds: false, and that session's lock stays.
    gen_clock_set_virtual(true);
    install({rv5m20("es")});
    chain = elements_for({rv5m20("es")});
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0);
    EXPECT_FALSE(pgme_check_for_y1_device(m_hardware.chain, &chain));
    EXPECT_EQ(hwl_lock_chain(m_hardware.chain, 0), HWL_ERR_CHAIN_IN_USE);
    hwl_unlock_chain(other.chain);

    // A failing shift: false, the element unchanged and the device closed again.
    m_world->inject_error("hwl_access_dr", 1, HWL_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_FALSE(pgme_check_for_y1_device(m_hardware.chain, &chain));
    EXPECT_FALSE(relabelled(chain[0]));
    const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, 5};
    HWL_OPEN* handle = nullptr;
    EXPECT_EQ(hwl_open_device(other.chain, 0, &handle, &claim, 1, "other"), 0);
    hwl_close_device(handle);
    EXPECT_TRUE(m_posted.empty());
}

namespace
{
// A flash CPLD whose silicon ID is "DORVEX", the code's two digits and the serial "AB" (none: erased).
SIM_DEVICE_DESCRIPTION flash_cpld(const char* part, uint32_t idcode, int siid_code, bool krne)
{
    SIM_DEVICE_DESCRIPTION made;
    made.kind = "flash_cpld";
    made.name = part;
    made.idcode = idcode;
    made.ir_length = 10;
    made.idcode_instruction = CODE_IDCODE;
    if (siid_code < 0)
        made.options["blank"] = "1";
    else
        made.options["siid_code"] = std::to_string(siid_code);
    made.options["siid_serial"] = "0x4241";
    made.options["krne"] = krne ? "1" : "0";
    return made;
}
} // namespace

TEST_F(SILICON_ID_TEST, FlashCpldSiliconIdAndTheKrneBehindIt)
{
    struct CASE
    {
        const char* part;
        uint32_t idcode;
        const char* siid;   // "": the silicon-ID memory is erased
        bool krne_hub;
        bool ok;
        bool is_krne;
    };
    const CASE cases[] = {
        {"zb2c240", 0x020A10DD, "DORVEX05AB", true, true, false},
        {"zb2c240", 0x020A10DD, "DORVEX04AB", true, true, true},
        {"zb2c240", 0x020A10DD, "DORVEX04AB", false, true, false},
        {"zb5c64", 0x020A40DD, "DORVEX04AB", true, true, true},
        {"zb2c240", 0x020A10DD, "DORVEX40AB", true, true, false},
        {"zb2c240", 0x020A10DD, "", true, false, false},
    };
    for (const CASE& c : cases)
    {
        const SIM_DEVICE_DESCRIPTION fpga = sim_device("ar5c10", AR5C10_IDCODE, 10, "generic");
        const int code = *c.siid ? std::stoi(std::string(c.siid).substr(6, 2)) : -1;
        install({fpga, flash_cpld(c.part, c.idcode, code, c.krne_hub)});
        const auto& model = dynamic_cast<const SIM_FLASH_CPLD&>(m_world->cable(0).chain().device(1));
        PGME_PROGRAMMER programmer;
        char buffer[10] = {};
        char* siid = buffer;
        bool is_krne = !c.is_krne;
        const std::string name = c.part;
        EXPECT_EQ(programmer.get_zeb_siid(&m_hardware, c.part, &siid, nullptr, 0, 1, is_krne), c.ok) << name << c.krne_hub;
        EXPECT_EQ(is_krne, c.is_krne) << name << c.krne_hub;
        EXPECT_EQ(std::string(buffer, 10), *c.siid ? std::string(c.siid) : std::string(10, '\xFF'));
        // Five words read in ISP, which is left again; the device is given back.
        EXPECT_EQ(model.words_read(), 5ul);
        EXPECT_FALSE(model.in_isp());
        HWL_HARDWARE other{};
        ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
        const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, SIM_FLASH_CPLD::READ};
        HWL_OPEN* handle = nullptr;
        EXPECT_EQ(hwl_open_device(other.chain, 1, &handle, &claim, 1, "other"), 0);
        hwl_close_device(handle);
    }
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(SILICON_ID_TEST, FlashCpldSiliconIdRefusals)
{
    install({flash_cpld("zb2c240", 0x020A10DD, 4, true)});
    PGME_PROGRAMMER programmer;
    char buffer[10] = {};
    char* siid = buffer;
    bool is_krne = true;
    EXPECT_FALSE(programmer.get_zeb_siid(nullptr, "zb2c240", &siid, nullptr, 0, 0, is_krne));
    EXPECT_TRUE(is_krne);

    // The part named is the caller's: an unknown one is refused with a message, not a stop.
    for (const char* name : {"", "no_such_part"})
    {
        m_posted.clear();
        EXPECT_FALSE(programmer.get_zeb_siid(&m_hardware, name, &siid, nullptr, 0, 0, is_krne)) << name;
        EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209025})) << name;
    }

    // A failing scan: false, not the KRNE, and the device closed again.
    m_world->inject_error("hwl_access_dr", 3, HWL_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_FALSE(programmer.get_zeb_siid(&m_hardware, "zb2c240", &siid, nullptr, 0, 0, is_krne));
    EXPECT_FALSE(is_krne);
    EXPECT_TRUE(programmer.get_zeb_siid(&m_hardware, "zb2c240", &siid, nullptr, 0, 0, is_krne));
    EXPECT_TRUE(is_krne);
}
