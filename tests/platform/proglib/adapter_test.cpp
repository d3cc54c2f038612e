/*
 * Exercises the shared adapter manager: nested begin and end calls, lookup of mappings by
 * identifier, and the pin, device and list queries on the mappings returned. An unknown identifier
 * yields null, so each mapping queried more than once is checked before use.
 */
#include "platform/proglib/proglib_adapter.h"

#include <gtest/gtest.h>

TEST(PgmioAdapterManager, AdaptersByIdentifierAndTheirPins)
{
    PGMIO_ADAPTER_MANAGER* manager = PGMIO_ADAPTER_MANAGER::get_instance();
    manager->begin();
    manager->begin();
    // Two begins followed by one end leave one use open, so the manager still counts as in use;
    // the next end releases it.
    manager->end();
    EXPECT_TRUE(manager->is_in_use());
    const PGMIO_ADAPTER_MAPPING* kq2 = manager->get_adapter_info(0x21);
    ASSERT_NE(kq2, nullptr);
    EXPECT_EQ(manager->get_adapter_info(0x99), nullptr);
    manager->end();
    manager->end();   // one end too many is harmless
    EXPECT_FALSE(manager->is_in_use());

    // The mapping stays usable after end().
    EXPECT_EQ(kq2->get_pin_to_channel("TCK"), 0);
    // Channel 0 is a valid answer, as TCK shows, so a missing pin is told by a negative number.
    EXPECT_LT(kq2->get_pin_to_channel("NHOLD"), 0);
    EXPECT_TRUE(kq2->is_device_supported(769, 0));
    EXPECT_FALSE(kq2->is_device_supported(400, 0));
    EXPECT_FALSE(kq2->get_p2c_list(769).empty());
    EXPECT_EQ(kq2->get_rdin_list(769).size(), 5u);
    EXPECT_EQ(kq2->get_sco_list(769).size(), 8u);
    EXPECT_TRUE(kq2->get_sco_list(400).empty());

    const PGMIO_ADAPTER_MAPPING* config = manager->get_adapter_info(0x31);
    ASSERT_NE(config, nullptr);
    for (const char* pin : {"tck", "tdi", "tdo", "tms", "NTPW", "NWPBBB", "NBYTESELECT", "NWP", "NHOLD", "NCS"})
        EXPECT_GE(config->get_pin_to_channel(pin), 0) << pin;
    EXPECT_TRUE(manager->get_adapter_info(0x41)->is_die_type_supported(400));
}
