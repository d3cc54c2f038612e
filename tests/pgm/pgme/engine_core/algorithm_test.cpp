// The algorithm base: claiming, stages a class does not provide, progress, chain changes.
#include "engine_core_fixture.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "support/pgme_programmer_access.h"

#include <functional>

namespace
{
// The tests here drive PGME_ALGORITHM through a thin subclass that lets them read and set its
// inner state. A test builds a chain of elements, constructs the algorithm with a pointer to that
// vector and then asks it for counts, stages, progress or position changes. The algorithm works on
// the test's own vector, so chain edits are made there first and reported through
// update_chain_position afterwards. Only the progress test passes a programmer; its percentages
// travel through the programmer's callback into g_reported. The other tests pass null and stay
// with calls that get by without one.
class TEST_ALGORITHM : public PGME_ALGORITHM
{
public:
    TEST_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, const char* short_name,
                   std::initializer_list<unsigned> families)
        : PGME_ALGORITHM(programmer, chain, nullptr, short_name, "test algorithm", "1.0", false)
    {
        for (unsigned family : families)
            set_family(family);
    }

    // Both accessors return references, so a test can mark records in place and later see where
    // update_chain_position moved them. A copy would hide the move.
    std::vector<PGME_ALG_OP_MASK>& op_mask() { return m_op_mask; }
    std::vector<HWL_OPEN*>& open_ids() { return m_open_ids; }
    // The total is the divisor for the percentage: with 200 set, an amount of 50 is reported as
    // 25.
    void set_total(unsigned total) { m_progress_total = total; }
};

// The callback receives nothing but the percentage, so its reports have to be collected at
// namespace scope. They outlive a test, which is why the progress test clears the vector before
// its first update.
std::vector<unsigned> g_reported;
void record_percent(unsigned percent)
{
    g_reported.push_back(percent);
}

class ALGORITHM_TEST : public ENGINE_CORE_TEST
{
};
} // namespace

TEST_F(ALGORITHM_TEST, ClaimsFollowFamilyOperationAndLoaderRules)
{
    // One row is one element and one question put to it. The element comes from a function, so it
    // is built when the loop reaches the row. The expected value is a count rather than a yes or
    // no, because an element can count once for each matching child.
    struct CASE
    {
        const char* what;
        const char* short_name;
        std::initializer_list<unsigned> families;
        std::function<PGM_CHAIN_ELEMENT*()> make;
        unsigned op;
        bool qpfl;
        unsigned expected;
    };
    // The parents made here are given mask 0 in the table below, so a claim on them can come only
    // from their children. An empty child name gives a child that is not a named flash part.
    const auto with_children = [this](const char* device, unsigned mask, const char* ext,
                                      std::initializer_list<std::pair<const char*, unsigned>> children) {
        PGM_CHAIN_ELEMENT* made = element(device, mask, ext);
        for (const auto& [child, child_mask] : children)
            add_child(made, child, child_mask);
        return made;
    };
    // Neighbouring rows mostly differ in one input, so a failing row points at one rule. The first
    // asks 0x01 of an element with mask 0x01 and gets 1; the second asks 0x02, and 0x01 & 0x02 is
    // 0; the third keeps the first question but serves another family. In the PFL row with two
    // flash children, masks 0x01 and 0x02 both meet 0x03, so the one parent counts as 2.
    const CASE cases[] = {
        {"served family, operation asked", "JTAG", {20}, [&] { return element("ar5c10", 0x01); }, 0x01, false, 1},
        {"operation not asked", "JTAG", {20}, [&] { return element("ar5c10", 0x01); }, 0x02, false, 0},
        {"family not served", "JTAG", {66}, [&] { return element("ar5c10", 0x01); }, 0x01, false, 0},
        {"handled by the SDM", "JTAG", {20},
         [&] {
             // The row asks for all 32 operation bits, so the mask cannot be the reason for the 0;
             // the SDM flag alone takes the element away.
             PGM_CHAIN_ELEMENT* made = element("ar5c10", 0x01);
             made->set_handled_by_sdm(true);
             return made;
         },
         0xFFFFFFFF, false, 0},
        {"bits 0x800 and 0x1000 do not count", "JTAG", {20}, [&] { return element("ar5c10", 0x1800); }, 0x1800, false, 0},
        {"a child's operation counts", "JTAG", {20}, [&] { return with_children("ar5c10", 0, "", {{"", 0x02}}); }, 0x02,
         false, 1},
        {"no-child-masks flag", "JTAG", {20},
         [&] {
             // Same parent, child and operation as the row before, which counts 1. The flag makes
             // the child's mask stop counting, and the parent's own mask is 0.
             PGM_CHAIN_ELEMENT* made = with_children("ar5c10", 0, "", {{"", 0x02}});
             made->set_flag(PGM_ELEMENT_FLAG_NO_CHILD_MASKS, true);
             return made;
         },
         0x02, false, 0},
        {"flash children belong to the loaders", "JTAG", {20},
         [&] { return with_children("ar5c10", 0, "", {{"FLASH_64MBIT", 0x02}}); }, 0x02, false, 0},
        {"PFL takes nothing by the general rule", "PFL", {20}, [&] { return element("ar5c10", 0x01); }, 0x01, false, 0},
        {"PFL counts flash children asking", "PFL", {41},
         [&] { return with_children("ar5c10", 0, "", {{"FLASH_64MBIT", 0x01}, {"FLASH_64MBIT", 0x02}}); }, 0x03, false,
         2},
        {"QPFL without the quad flag", "QPFL", {41},
         [&] {
             // This row and the next build the same marked element and ask the same operation.
             // Only the quad argument differs: false gives 0, true gives 1.
             PGM_CHAIN_ELEMENT* made = with_children("ar5c10", 0, "", {{"FLASH_64MBIT", 0x01}});
             made->set_loader_marks(PGM_LOADER_MARK_QPFL_1);
             return made;
         },
         0x01, false, 0},
        {"QPFL with the quad flag", "QPFL", {41},
         [&] {
             PGM_CHAIN_ELEMENT* made = with_children("ar5c10", 0, "", {{"FLASH_64MBIT", 0x01}});
             made->set_loader_marks(PGM_LOADER_MARK_QPFL_1);
             return made;
         },
         0x01, true, 1},
        {"SFL claims through its one child", "SFL", {10},
         [&] { return with_children("ar5c10", 0, "", {{"ksc64", 0x01}}); }, 0x01, false, 1},
        {"SFL child not asked", "SFL", {10}, [&] { return with_children("ar5c10", 0, "", {{"ksc64", 0x01}}); }, 0x02,
         false, 0},
        {"EKP element for EKP", "EKP", {20}, [&] { return element("ar5c10", 0x01, "ekp"); }, 0x01, false, 1},
        {"EKP element for another class", "JTAG", {20}, [&] { return element("ar5c10", 0x01, "ekp"); }, 0x01, false, 0},
        {"Zeb 10 element asking itself", "Zeb 10", {77}, [&] { return element("zb10m08", 0x01, "pof"); }, 0x01, false,
         1},
        {"Zeb 10 SRAM element for SRAM", "SRAM", {77}, [&] { return element("zb10m08", 0x01, "sof"); }, 0x01, false, 1},
        {"Zeb 10 flash element not for SRAM", "SRAM", {77}, [&] { return element("zb10m08", 0x01, "pof"); }, 0x01,
         false, 0},
        {"Zeb 10 for a class without its bit", "Zeb 10", {20}, [&] { return element("zb10m08", 0x01, "pof"); }, 0x01,
         false, 0},
    };
    for (const CASE& c : cases)
    {
        // A fresh algorithm for each row keeps the families set for one row from serving the next.
        std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({c.make()});
        TEST_ALGORITHM algorithm(nullptr, &chain, c.short_name, c.families);
        // DEFAULT_STATE asks about the whole chain instead of one position. It is not
        // range-checked as an index: on an empty chain it gives 0, where a real index past the end
        // throws.
        EXPECT_EQ(algorithm.num_operation_devices(c.op, c.qpfl, false, DEFAULT_STATE), c.expected) << c.what;
    }
}

TEST_F(ALGORITHM_TEST, ZebTenCountsFlashChildrenOfTheFlashMapTypes)
{
    PGM_CHAIN_ELEMENT* made = element("zb10m08", 0, "pof");
    // All four children ask for the operation and the parent's mask is 0, so a count of 3 means
    // that exactly one of these map types is left out.
    for (int map_type : {2, 3, 4, 8})
        add_child(made, "", 0x01, map_type);
    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({made});
    TEST_ALGORITHM algorithm(nullptr, &chain, "Zeb 10", {77});
    EXPECT_EQ(algorithm.num_operation_devices(0x01, false, false, DEFAULT_STATE), 3u);
}

// A file of several flash blocks is the user's: the serial flash algorithm leaves it (the chain
// check refuses it with a message when it asks for flash work), never an internal error.
TEST_F(ALGORITHM_TEST, SerialLoaderWithTwoChildrenIsNotClaimed)
{
    // One such child is enough for a claim, as the table above shows. With two, the answer is 0
    // rather than 1 or 2: the element is passed over as a whole.
    PGM_CHAIN_ELEMENT* made = element("ar5c10");
    add_child(made, "ksc64", 0x01);
    add_child(made, "ksc64", 0x01);
    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({made});
    TEST_ALGORITHM algorithm(nullptr, &chain, "SFL", {10});
    EXPECT_EQ(algorithm.num_operation_devices(0x01, false, false, DEFAULT_STATE), 0u);
}

TEST_F(ALGORITHM_TEST, CountOfOneIndexAndOfAnIndexPastTheChain)
{
    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({element("ar5c10", 0x01), element("ar5c10", 0x02)});
    TEST_ALGORITHM algorithm(nullptr, &chain, "JTAG", {20});
    // An index narrows the count to that element. Index 0 holds mask 0x01, which does not meet
    // 0x02, while index 1 does.
    EXPECT_EQ(algorithm.num_operation_devices(0x02, false, false, 0), 0u);
    EXPECT_EQ(algorithm.num_operation_devices(0x02, false, false, 1), 1u);
    // The chain has two elements, so 2 is the first index past it. The error is the standard
    // out_of_range, not the INTERNAL_ERROR that the base raises for an undefined stage.
    EXPECT_THROW(algorithm.num_operation_devices(0x02, false, false, 2), std::out_of_range);

    std::vector<PGM_CHAIN_ELEMENT*> empty;
    TEST_ALGORITHM on_empty(nullptr, &empty, "JTAG", {20});
    EXPECT_EQ(on_empty.num_operation_devices(0xFFFFFFFF, false, false, DEFAULT_STATE), 0u);
}

TEST_F(ALGORITHM_TEST, StagesAClassDoesNotProvideStopWithAnInternalError)
{
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    TEST_ALGORITHM algorithm(nullptr, &chain, "JTAG", {20});
    // TEST_ALGORITHM overrides none of these stages, so a call through the base type ends in the
    // base's own body.
    PGME_ALGORITHM& base = algorithm;
    // Wrapping the calls in argument-free functions lets stages with different parameters share
    // one loop. A new virtual stage with a throwing default belongs in this list.
    const std::function<void()> stages[] = {
        [&] { base.init(-1); },           [&] { base.read_silicon_id(-1); }, [&] { base.read_idcode(-1, true, true); },
        [&] { base.reconfigure(); },      [&] { base.erase(-1); },           [&] { base.program(-1); },
        [&] { base.configure(); },        [&] { base.blank_check(-1); },     [&] { base.verify(-1); },
        [&] { base.exam(-1); },           [&] { base.secure(-1); },          [&] { base.check_conf_done(-1); },
        [&] { base.end(-1); },            [&] { base.read_info(); },         [&] { base.get_info({}); },
        [&] { base.get_cfi_name_string(0); }, [&] { base.set_active_device(-1, 0); },
        [&] { base.reset_active_device(); },
    };
    for (const auto& stage : stages)
    {
        try
        {
            stage();
            // ADD_FAILURE records the failure without leaving the test, so the remaining stages
            // are still tried.
            ADD_FAILURE() << "stage returned";
        }
        catch (const INTERNAL_ERROR& error)
        {
            // The text is compared as well, since the type alone would also match an internal
            // error raised for another reason.
            EXPECT_STREQ(error.what(), "virtual function not defined");
        }
    }
}

TEST_F(ALGORITHM_TEST, OpenIndexOfAPositionNeverOpened)
{
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    TEST_ALGORITHM algorithm(nullptr, &chain, "JTAG", {20});
    EXPECT_THROW(algorithm.get_open_index(0), INTERNAL_ERROR);
    // FAMILY_COUNT is itself refused, so valid family numbers end one below it.
    EXPECT_THROW(algorithm.set_family(PGME_ALGORITHM::FAMILY_COUNT), INTERNAL_ERROR);
}

TEST_F(ALGORITHM_TEST, ProgressIsCappedAtOneHundredAndNeedsATotal)
{
    PGME_PROGRAMMER programmer;
    programmer.set_progress_func(&record_percent);
    // The programmer is given the address of this local, which therefore has to stay in scope
    // through the last update.
    std::uint32_t meter = 0;
    programmer.set_external_progress_meter(&meter);
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    TEST_ALGORITHM algorithm(&programmer, &chain, "JTAG", {20});
    // The last reported percentage is set without naming a programmer, so it is shared state that
    // an earlier test may have left behind. As -1 is no percentage, the first real report cannot
    // be taken for a repeat.
    PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(-1);
    g_reported.clear();

    algorithm.update_progress(0);
    algorithm.update_progress(50);   // no total yet: nothing to report
    EXPECT_TRUE(g_reported.empty());

    // An amount of 0 starts the count again. Were the 50 from above still included, the next
    // report would be 100 of 200, or 50, instead of 25.
    algorithm.update_progress(0);
    algorithm.set_total(200);
    algorithm.update_progress(50);
    algorithm.update_progress(1);    // still 25 %
    algorithm.update_progress(250);  // past the total
    algorithm.update_progress(100);
    // The amounts add up: 50 of 200 is 25; 51 rounds down to 25 and is not repeated; 301 is capped
    // at 100; 401 is capped again and not repeated. Four updates therefore leave two reports.
    EXPECT_EQ(g_reported, (std::vector<unsigned>{25, 100}));
    EXPECT_EQ(meter, 100u);

    // Restarting clears the amount but keeps the total, so 20 of 200 gives 10. The percentage may
    // fall after a restart.
    algorithm.update_progress(0);
    algorithm.update_progress(20);
    EXPECT_EQ(g_reported.back(), 10u);
}

TEST_F(ALGORITHM_TEST, ChainChangesKeepThePerPositionArraysInStep)
{
    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({element("ar5c10"), element("ar5c10"), element("ar5c10")});
    TEST_ALGORITHM algorithm(nullptr, &chain, "JTAG", {20});
    // The records already match the chain's three elements after construction. Bit 0 is left
    // unused, so 0x0 in the lists below can only be a fresh record.
    for (unsigned i = 0; i < 3; ++i)
        algorithm.op_mask()[i].set(i + 1);  // flag 1, 2, 3 mark the three positions
    const auto flags = [&] {
        std::vector<unsigned> bits;
        for (const PGME_ALG_OP_MASK& record : algorithm.op_mask())
            bits.push_back(record.bits);
        return bits;
    };

    // Inserted at the end: the arrays grow with the chain.
    chain.push_back(element("ar5c10"));
    // The chain is changed before the call, and the position is the new element's index. The open
    // identifiers have to grow together with the masks, as both are indexed by chain position.
    ASSERT_TRUE(algorithm.update_chain_position(3, false));
    EXPECT_EQ(flags(), (std::vector<unsigned>{0x2, 0x4, 0x8, 0x0}));
    EXPECT_EQ(algorithm.open_ids().size(), 4u);

    // Inserted in the middle: the later records move up.
    chain.insert(chain.begin() + 1, element("ar5c10"));
    ASSERT_TRUE(algorithm.update_chain_position(1, false));
    EXPECT_EQ(flags(), (std::vector<unsigned>{0x2, 0x0, 0x4, 0x8, 0x0}));

    // Removed at index 2 (position 3 names the element after it).
    chain.erase(chain.begin() + 2);
    // For a removal the position is one more than the index removed: 3 drops record 2, the 0x4,
    // and the 0x8 moves down into its place.
    ASSERT_TRUE(algorithm.update_chain_position(3, true));
    EXPECT_EQ(flags(), (std::vector<unsigned>{0x2, 0x0, 0x8, 0x0}));

    // Out of range: refused, nothing changed.
    chain.push_back(element("ar5c10"));
    // The chain now holds five elements against four records, so a valid insertion could be at
    // index 4 at most.
    EXPECT_FALSE(algorithm.update_chain_position(5, false));
    EXPECT_EQ(flags().size(), 4u);
    chain.pop_back();
    // The first pop undoes the push above; the second makes the chain one shorter than the
    // records, as after a real removal. Position 5 would then mean record 4, but the records run
    // from 0 to 3.
    chain.pop_back();
    EXPECT_FALSE(algorithm.update_chain_position(5, true));
    EXPECT_EQ(flags().size(), 4u);
}
