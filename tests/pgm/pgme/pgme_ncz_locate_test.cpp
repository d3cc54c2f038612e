// Network-cable discovery against a responder thread on the loopback address.
#include "pgm/pgme/pgme_ncz_locate.h"
#include "platform/corelib/corelib_general.h"
#include "support/ncz_responder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
struct RECORD
{
    std::string product, hostname, ipaddress;
    int port;
    bool operator==(const RECORD&) const = default;
};

std::vector<RECORD> records_of(PGME_NCZ_NODE* list)
{
    std::vector<RECORD> records;
    for (const PGME_NCZ_NODE* node = list; node; node = node->next)
        records.push_back({node->product, node->hostname, node->ipaddress, node->port});
    return records;
}
} // namespace

// The responder answers on a thread of its own, in real time: the quiet periods are waited on the
// real clock, whatever an earlier test of the process left the clock at.
class PgmeNczLocate : public ::testing::Test
{
protected:
    void SetUp() override { gen_clock_set_virtual(false); }
};

TEST_F(PgmeNczLocate, AnswersOfTheLoopbackResponderWithoutDuplicates)
{
    // Each of the two requests gets every answer again; the malformed, foreign and oversized ones
    // are no cable's answer.
    PGMTEST_LOOPBACK_RESPONDER responder(
        {
            "DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab1\nIPADDRESS=192.0.2.10\nPORT=1309\n",
            "DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab1\nIPADDRESS=192.0.2.10\nPORT=1310\n",
            "dorvex\nPRODUCT=lower case\n",
            "HELLO\nPRODUCT=foreign\n",
            "DORVEX\nPRODUCT=oversized\n" + std::string(1040, 'x'),
            "DORVEX\nPRODUCT=Cable X\nIPADDRESS=192.0.2.20\nPORT=1309",
        },
        2);
    PGME_NCZ_NODE* list = reinterpret_cast<PGME_NCZ_NODE*>(1);
    // The answers arrive during the first quiet second and are read after it.
    const int count = pgme_ncz_locate(&list, "127.0.0.1", responder.port(), 2);
    EXPECT_EQ(count, 3);
    // The last to arrive comes first.
    EXPECT_EQ(records_of(list), (std::vector<RECORD>{
                                    {"Cable X", "", "192.0.2.20", 1309},
                                    {"EthernetZapline", "lab1", "192.0.2.10", 1310},
                                    {"EthernetZapline", "lab1", "192.0.2.10", 1309},
                                }));
    pgme_ncz_free(list);
    ASSERT_EQ(responder.requests().size(), 2u);
    const std::string& request = responder.requests()[0];
    ASSERT_EQ(request.rfind("DORVEX\nREPLYPORT=", 0), 0u) << request;
    const int local_port = std::atoi(request.c_str() + 17);
    EXPECT_GE(local_port, 4000);
    EXPECT_LE(local_port, 63998);
    EXPECT_EQ(request.back(), '\n');
}

TEST_F(PgmeNczLocate, NoAnswerOrNoTriesGiveNoRecords)
{
    // A loopback port nobody listens on: the tries pass quietly.
    PGMTEST_LOOPBACK_RESPONDER silent({}, 2);
    PGME_NCZ_NODE* list = nullptr;
    EXPECT_EQ(pgme_ncz_locate(&list, "127.0.0.1", silent.port(), 1), 0);
    EXPECT_EQ(list, nullptr);

    PGMTEST_LOOPBACK_RESPONDER responder({"DORVEX\nPRODUCT=EthernetZapline\n"}, 2);
    EXPECT_EQ(pgme_ncz_locate(&list, "127.0.0.1", responder.port(), 0), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(pgme_ncz_locate(nullptr, "127.0.0.1", responder.port(), 1), 0);
    // An address that does not parse sends nothing (it would read as the broadcast address).
    EXPECT_EQ(pgme_ncz_locate(&list, "127.0.0.256", responder.port(), 1), 0);
    EXPECT_EQ(pgme_ncz_locate(&list, "lab-cable", responder.port(), 1), 0);
}

TEST_F(PgmeNczLocate, RepliesAreReadAsUntrustedText)
{
    struct CASE
    {
        std::string datagram;
        bool read;
        RECORD expected;
    };
    const std::string long_address(30, '9');
    const CASE cases[] = {
        {"DORVEX\nPRODUCT=Cable X\nIPADDRESS=192.0.2.20\nPORT=1309\n", true, {"Cable X", "", "192.0.2.20", 1309}},
        {"DORVEX\nPORT=1309\nIPADDRESS=" + long_address + "\n", true, {"", "", long_address.substr(0, 23), 1309}},
        {"DORVEX\nPRODUCT=" + std::string(80, 'p') + "\nHOSTNAME=" + std::string(70, 'h'), true,
         {std::string(63, 'p'), std::string(63, 'h'), "", 0}},
        {"DORVEX\nPORT=70000\n", true, {"", "", "", 0}},
        {"DORVEX\nPORT=13x9\nPORT=\n", true, {"", "", "", 0}},
        // The later of two lines wins; empty and unknown lines are skipped.
        {"DORVEX PRODUCT=first line\n\nPRODUCT=A\nproduct=B\nPRODUCT=C\n", true, {"C", "", "", 0}},
        {"DORVE", false, {}},
        {"Dorvex\nPRODUCT=A\n", false, {}},
        {"DORVEX" + std::string(1034, '\n'), false, {}},
    };
    for (const CASE& c : cases)
    {
        PGME_NCZ_NODE record{};
        EXPECT_EQ(pgme_ncz_read_reply(c.datagram.data(), static_cast<int>(c.datagram.size()), &record), c.read)
            << c.datagram.substr(0, 40);
        EXPECT_EQ(records_of(&record).front(), c.expected) << c.datagram.substr(0, 40);
    }
}
