// device_is_legal held to the masks written down for each family (support/offered_masks.h), for
// every part the device database lists, in every mode, with every kind of file and both flags: a
// mask of the engine's family table that differs from them fails here, and so does a family added
// to the database without a row there.
#include "engine_core_fixture.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/devdb/devdb_devices.h"
#include "support/offered_masks.h"

#include <optional>
#include <sstream>

namespace
{
const char* const EXTENSIONS[] = {"", "sof", ".sof", "SOF", "pof", "rbf", "jic", "ekp", "jbc", "jam", "rpd", "pmsf",
                                  "txt"};
const PGM_PROGRAMMING_MODE MODES[] = {PGM_MODE_PASSIVE_SERIAL, PGM_MODE_JTAG_SOCKET, PGM_MODE_JTAG,
                                      PGM_MODE_ACTIVE_SERIAL};

// The engine's one departure from the written masks: a flash FPGA's key file takes program alone
// in the JTAG mode (the key sequence clears the chip and programs the key, reading it back as it
// goes, so any other operation on a key file would do that too).
std::optional<unsigned> departure(DEV_FAMILY_ENUM family, PGM_PROGRAMMING_MODE mode, const std::string& extension)
{
    if ((family == DEV_FAMILY_ZEB10 || family == DEV_FAMILY_ZEB10_M) && mode == PGM_MODE_JTAG && extension == "ekp")
        return 0x1;
    return std::nullopt;
}

std::string answer_text(bool legal, unsigned mask)
{
    std::ostringstream text;
    text << (legal ? "legal, mask 0x" : "not legal, mask untouched 0x") << std::hex << std::uppercase << mask;
    return text.str();
}

using OFFERED_MASKS_TEST = ENGINE_CORE_TEST;
} // namespace

TEST_F(OFFERED_MASKS_TEST, EveryPartOfTheDatabaseIsOfferedTheMasksOfItsFamily)
{
    for (const DEV_FAMILY_RECORD& family : DEV_FAMILY_MANAGER::families())
        EXPECT_NE(pgmtest_offer_row(family.code), nullptr) << family.debug_string << " has no row of written masks";
    constexpr unsigned UNTOUCHED = 0xDEAD;
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(part.name);
        ASSERT_NE(device, nullptr) << part.name;
        const PGMTEST_OFFER_ROW* row = pgmtest_offer_row(part.family);
        if (!row)
        {
            ADD_FAILURE() << part.name << ": its family " << part.family << " has no row of written masks";
            continue;
        }
        for (const PGM_PROGRAMMING_MODE mode : MODES)
            for (const char* extension : EXTENSIONS)
                for (const bool no_file_allowed : {false, true})
                    for (const bool configure_only : {false, true})
                    {
                        std::optional<unsigned> expected =
                            pgmtest_offered(*row, mode, extension, no_file_allowed, configure_only);
                        const std::string kind = extension[0] == '.' ? extension + 1 : extension;
                        if (const std::optional<unsigned> departed = departure(part.family, mode, kind))
                            expected = departed;
                        unsigned mask = UNTOUCHED;
                        const bool legal = PGME_PROGRAMMER::device_is_legal(mode, device, &mask, extension,
                                                                            no_file_allowed, configure_only);
                        EXPECT_EQ(answer_text(legal, mask), answer_text(expected.has_value(), expected.value_or(UNTOUCHED)))
                            << part.name << " mode " << mode << " file \"" << extension << "\" no_file_allowed "
                            << no_file_allowed << " configure_only " << configure_only;
                    }
    }
}
