// The JTAG sequence's table: its blocks in the order a JTAG run takes them, the modes each runs in,
// and the orders in which a failed run closes devices and the run destroys its objects.
#include "pgm/pgme/pgme_jtag_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using NAMES = std::vector<std::string>;

NAMES row_names(unsigned mode_bit)
{
    NAMES names;
    for (const PGME_SEQUENCE_ROW& row : PGME_JTAG_SEQUENCE::rows())
        if (row.modes & mode_bit)
            names.emplace_back(row.name);
    return names;
}

const PGME_SEQUENCE_ROW& row_named(const std::string& name)
{
    for (const PGME_SEQUENCE_ROW& row : PGME_JTAG_SEQUENCE::rows())
        if (name == row.name)
            return row;
    throw std::runtime_error("no row " + name);
}
} // namespace

TEST(JtagSequence, BlocksRunInTheFixedOrderOfEachMode)
{
    // In system: the SDM and the device algorithms, then the flash loaders and partial
    // reconfiguration, then keys, the last SDM operations and the end of the run.
    const NAMES in_system = {
        "SDM start", "KQ2", "chain refresh", "SDM operation 19", "SRAM", "KQ1", "ZEBII", "CPLD", "KRN1", "OSKIN",
        "SRAM end", "KQ1 end", "ZEBII end", "CPLD end", "OSKIN end", "KRN1 finish", "FRETTLE keys", "FRETTLE",
        "HALDEN OSKIN", "SDM operations 2, 10", "soft-processor flash", "SDM operation 8", "SFL", "QPFL", "NPFL",
        "PFL", "SDM operation 1", "PR", "flash loaders released", "EKP", "SDM operations 20 to 17",
        "SDM elements removed", "close on failure", "summary", "objects released"};
    EXPECT_EQ(row_names(PGME_SEQUENCE_IN_SYSTEM), in_system);

    // With in-socket adapters: the active-serial algorithm and its end stage, and no flash loader,
    // no partial reconfiguration and no SDM operations 2, 10, 8 and 1.
    const NAMES socket = {
        "SDM start", "KQ2", "chain refresh", "SDM operation 19", "SRAM", "KQ1", "ZEBII", "CPLD", "KRN1", "OSKIN",
        "ASC", "SRAM end", "KQ1 end", "ZEBII end", "CPLD end", "OSKIN end", "ASC end", "KRN1 finish",
        "FRETTLE keys", "FRETTLE", "HALDEN OSKIN", "EKP", "SDM operations 20 to 17", "SDM elements removed",
        "close on failure", "summary", "objects released"};
    EXPECT_EQ(row_names(PGME_SEQUENCE_SOCKET), socket);

    const std::vector<int> last = {20, 6, 4, 7, 5, 9, 11, 16, 12, 13, 14, 3, 18, 15, 17};
    const auto operations = row_named("SDM operations 20 to 17").operations;
    EXPECT_EQ(std::vector<int>(operations.begin(), operations.end()), last);
    for (const auto& [name, operation] :
         std::vector<std::pair<std::string, int>>{{"SDM operation 19", 19}, {"SDM operation 8", 8}, {"SDM operation 1", 1}})
    {
        ASSERT_EQ(row_named(name).operations.size(), 1u) << name;
        EXPECT_EQ(row_named(name).operations[0], operation) << name;
    }
    EXPECT_EQ(std::vector<int>(row_named("SDM operations 2, 10").operations.begin(),
                               row_named("SDM operations 2, 10").operations.end()),
              (std::vector<int>{2, 10}));
}

TEST(JtagSequence, FailedRunClosesAndEveryRunDestroysInItsOrder)
{
    EXPECT_EQ(PGME_JTAG_SEQUENCE::close_order(),
              (NAMES{"SRAM", "KQ1", "CPLD", "ZEBII", "OSKIN", "ASC", "KRN1", "EKP"}));
    // The objects of the whole run, the normal flash-FPGA object before the key-programming one.
    EXPECT_EQ(PGME_JTAG_SEQUENCE::destruction_order(PGME_SEQUENCE_LIFETIME::SEQUENCE),
              (NAMES{"EKP", "FRETTLE", "FRETTLE keys", "ASC", "OSKIN", "KRN1", "CPLD", "ZEBII", "KQ1", "SRAM", "KQ2",
                     "SDM start"}));
    // The flash loaders' objects go right after partial reconfiguration.
    EXPECT_EQ(PGME_JTAG_SEQUENCE::destruction_order(PGME_SEQUENCE_LIFETIME::FLASH_LOADERS),
              (NAMES{"PR", "PFL", "NPFL", "QPFL", "SFL"}));
}

TEST(JtagSequence, EveryBlockOfTheSequenceIsCalled)
{
    // A row without a run function would be skipped by every run.
    NAMES skipped;
    for (const PGME_SEQUENCE_ROW& row : PGME_JTAG_SEQUENCE::rows())
        if (!row.run)
            skipped.emplace_back(row.name);
    EXPECT_EQ(skipped, NAMES{});
}
