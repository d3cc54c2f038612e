/*
 * Checks that a table of owned objects, one per interpreter, creates an object on the first
 * request, returns the same one afterwards and destroys it when the interpreter goes, when it is
 * dropped or when the table goes. The tests hand get() a creator lambda and judge the outcome by a
 * live counter that the TRACKED constructor raises and the destructor lowers. The counter is
 * declared before the slots, so it outlives the objects that write to it.
 */
#include "pgm/pgmtcl/pgmtcl_interp_slots.h"

#include "support/pgmtcl/tcl_test_interp.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts live objects, so a test sees when one is destroyed.
struct TRACKED {
    explicit TRACKED(int* live) : m_live(live) { ++*m_live; }
    ~TRACKED() { --*m_live; }
    int* m_live;
};

TEST(PgmtclInterpSlots, OneObjectPerInterpreter)
{
    int live = 0;
    PGMTCL_INTERP_SLOTS<TRACKED> slots;
    TCL_TEST_INTERP first;
    TCL_TEST_INTERP second;
    TRACKED* a = slots.get(first.get(), [&] { return new TRACKED(&live); });
    // Had this creator run and its object survived, live would end at 3 instead of 2.
    EXPECT_EQ(slots.get(first.get(), [&] { return new TRACKED(&live); }), a);
    TRACKED* b = slots.get(second.get(), [&] { return new TRACKED(&live); });
    EXPECT_NE(a, b);
    EXPECT_EQ(live, 2);
}

TEST(PgmtclInterpSlots, DeletedInterpreterDropsItsObject)
{
    int live = 0;
    PGMTCL_INTERP_SLOTS<TRACKED> slots;
    auto interp = std::make_unique<TCL_TEST_INTERP>();
    // Taken before reset(), because find() needs the key after interp has become empty.
    Tcl_Interp* address = interp->get();
    slots.get(address, [&] { return new TRACKED(&live); });
    interp.reset();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(slots.find(address), nullptr);
    // A new interpreter, wherever it lands, gets a new object.
    TCL_TEST_INTERP fresh;
    slots.get(fresh.get(), [&] { return new TRACKED(&live); });
    EXPECT_EQ(live, 1);
}

TEST(PgmtclInterpSlots, DroppedObjectLeavesNoNoticeBehind)
{
    int live = 0;
    PGMTCL_INTERP_SLOTS<TRACKED> slots;
    {
        TCL_TEST_INTERP interp;
        slots.get(interp.get(), [&] { return new TRACKED(&live); });
        slots.drop(interp.get());
        EXPECT_EQ(live, 0);
        slots.get(interp.get(), [&] { return new TRACKED(&live); });
    }
    EXPECT_EQ(live, 0);
    EXPECT_EQ(slots.size(), 0u);
}

TEST(PgmtclInterpSlots, InterpreterOutlivingTheSlotsIsSafe)
{
    int live = 0;
    TCL_TEST_INTERP interp;
    {
        PGMTCL_INTERP_SLOTS<TRACKED> slots;
        slots.get(interp.get(), [&] { return new TRACKED(&live); });
    }
    EXPECT_EQ(live, 0);
    interp.destroy();  // the pending notice finds its link detached
}

}  // namespace
