// The flash CPLD and rv5m20 models as the hardware description file names them.
#include "platform/sim/models/sim_flash_cpld.h"
#include "platform/sim/models/sim_rv5m20.h"
#include "platform/sim/sim_catalogue.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

// The rv5m20 lines repeat one name and idcode on purpose: es=1 is the only difference between
// them, so what differs in the models must come from that key.
TEST(SimSiliconModels, NamedInTheHardwareFile)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(
        "cable \"USB-Zapline [USB-0]\"\n"
        "device flash_cpld name=zb2c240 idcode=0x020A10DD ir=10 siid_code=4 siid_serial=0x4241 krne=1\n"
        "device flash_cpld name=zb5c64 idcode=0x020A40DD ir=10 blank=1\n"
        "device rv5m20 name=rv5m20p idcode=0x020A50DD ir=10 es=1\n"
        "device rv5m20 name=rv5m20p idcode=0x020A50DD ir=10\n",
        error);
    ASSERT_TRUE(world) << error.line << ": " << error.message;
    SIM_CHAIN& chain = world->cable(0).chain();
    // The silicon ID lies 32 words past the part's first user memory block in the device database,
    // the address register as wide as that block says.
    const auto* zb2 = dynamic_cast<const SIM_FLASH_CPLD*>(&chain.device(0));
    const auto* zb5 = dynamic_cast<const SIM_FLASH_CPLD*>(&chain.device(1));
    // A kind keyword mapped to another model class makes the cast yield null, and the test stops
    // here before the pointers are used.
    ASSERT_TRUE(zb2 && zb5);
    for (const SIM_FLASH_CPLD* model : {zb2, zb5})
    {
        const DEV_PART_RECORD* part = sim_find_part(model == zb2 ? "zb2c240" : "zb5c64");
        ASSERT_TRUE(part);
        const DEV_USER_MEMORY_BLOCK& block = devdb_get_user_memory_blocks(part->device).front();
        EXPECT_EQ(model->address_bits(), block.address_register_bits);
        // size_bits / 16 turns the block's size into 16-bit words, so start plus that is the first
        // address past the block. A block of 8192 bits at word 0 would put the silicon ID at 512 +
        // 32 = 544.
        EXPECT_EQ(model->siid_address(), block.start_word_address + block.size_bits / 16 + 32);
    }
    const auto* early = dynamic_cast<const SIM_RV5M20*>(&chain.device(2));
    const auto* production = dynamic_cast<const SIM_RV5M20*>(&chain.device(3));
    ASSERT_TRUE(early && production);
    // Boundary register length follows the es key: 1317 cells with es=1, 1324 when the key is left
    // out.
    EXPECT_EQ(early->bsr_length(), 1317u);
    EXPECT_EQ(production->bsr_length(), 1324u);
}

TEST(SimSiliconModels, TextValuesAndLargeNumbersAreRefused)
{
    SIM_HARDWARE_FILE_ERROR error;
    // The same parts are accepted in the test above, so the refusal comes from the last key: es
    // beyond 1, a siid_code that is too large, or a siid given as text.
    for (const char* line : {"device rv5m20 name=rv5m20p idcode=0x020A50DD ir=10 es=2\n",
                             "device flash_cpld name=zb2c240 idcode=0x020A10DD ir=10 siid_code=100\n",
                             "device flash_cpld name=zb2c240 idcode=0x020A10DD ir=10 siid=DORVEX04AB\n"})
        EXPECT_FALSE(sim_parse_hardware_text(std::string("cable \"USB-Zapline [USB-0]\"\n") + line, error)) << line;
}
