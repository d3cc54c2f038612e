// The view of a chain with its dummy positions, as the physical chain shows them.
#include "sim_fixture.h"

#include "pgm/pgme/pgme_engine.h"

namespace
{
// Builds views of a described chain that also hold elements for the dummy positions of the
// physical chain, and checks what such a view does to the described elements. A test installs
// simulated devices, describes the non-dummy ones, obtains a view and hands it back to the
// matching delete call. The view shares its elements with the described chain, so while it exists
// their positions count the dummy as well.
class CHAIN_VIEWS_TEST : public SIM_TEST
{
protected:
    std::vector<PGM_CHAIN_ELEMENT*>* view_of(std::vector<PGM_CHAIN_ELEMENT*>& chain)
    {
        return PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("Pellwin Programmer", &chain, m_hardware.chain);
    }
};
} // namespace

TEST_F(CHAIN_VIEWS_TEST, DummyTapInTheMiddleGetsAnElementForTheViewsLifetime)
{
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("DEBUG_PORT", 0x0BA00477, 4, "dummy"),
             sim_device("ar5c10", AR5C10_IDCODE)});
    std::vector<PGM_CHAIN_ELEMENT*> chain = description(2);

    std::vector<PGM_CHAIN_ELEMENT*>* view = view_of(chain);
    ASSERT_EQ(view->size(), 3u);
    EXPECT_EQ((*view)[0], chain[0]);
    EXPECT_EQ((*view)[2], chain[1]);
    EXPECT_EQ((*view)[1]->get_device()->get_name(), "PGM_DUMMY_PART");
    EXPECT_EQ(chain[1]->get_position(), 2u);
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 0), 0u);
    // The second described device sits at view index 2, because index 1 is the dummy. There is no
    // third described device, so asking for position 2 throws.
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 1), 2u);
    EXPECT_THROW(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 2), INTERNAL_ERROR);

    // Deleting also nulls the caller's pointer and renumbers the shared elements, which takes
    // chain[1] from 2 back to 1.
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(chain[0]->get_position(), 0u);
    EXPECT_EQ(chain[1]->get_position(), 1u);
}

TEST_F(CHAIN_VIEWS_TEST, WithoutAnAnswerFromTheCableTheViewIsACopy)
{
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("DEBUG_PORT", 0x0BA00477, 4, "dummy"),
             sim_device("ar5c10", AR5C10_IDCODE)});
    std::vector<PGM_CHAIN_ELEMENT*> longer = description(3);  // three devices described, two found
    std::vector<PGM_CHAIN_ELEMENT*>* view = view_of(longer);
    EXPECT_EQ(*view, longer);
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);

    std::vector<PGM_CHAIN_ELEMENT*> chain = description(2);
    view = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("Pellwin Programmer", &chain, nullptr);
    EXPECT_EQ(*view, chain);
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
    // A null hardware chain still gives a copy, but a null described chain is an internal error.
    EXPECT_THROW(PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("Pellwin Programmer", nullptr, nullptr),
                 INTERNAL_ERROR);
}
