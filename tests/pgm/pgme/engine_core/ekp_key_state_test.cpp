// Design-security key programming: the key-programming family of a device family, the decoding of
// key-status reads into key states, which states take a new key, and the texts shown for them.
#include "pgm/pgme/pgme_ekp_algorithm.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Runs tables of cases through four free functions that together decide whether a device takes a
// new key. A device family selects a key-programming family, that family decides how a status read
// becomes a state code, the code decides whether a new key is allowed, and a refused code has a
// text to show. The functions are called directly with plain values, so the tests need no fixture
// and no simulated chain.
struct FAMILY_CASE
{
    int device_family;
    int ekp_family;
    unsigned n_verify_bits;
    unsigned key_rti_cycles;
    bool check_bit;
};

// The second member of the read plays two roles in the rows: on family 1 it names bits to drop, on
// family 5 it is the mask of bits to keep, and there the third member is the value expected after
// masking.
struct STATUS_CASE
{
    int ekp_family;
    PGME_EKP_STATUS_READ read;
    int code;
    bool fuse_programmed;
};

// The first four members are the inputs of pgme_ekp_state_allows in a different order from its
// parameters only in name, so a row reads like the call followed by its result.
struct ALLOW_CASE
{
    int code;
    bool volatile_key;
    int ekp_family;
    bool secure_requested;
    bool allowed;
};
} // namespace

TEST(EKP_KEY_STATE, DeviceFamiliesSelectTheirKeyAlgorithm)
{
    const FAMILY_CASE cases[] = {
        {6, 0, 4, 256, false},  {65, 0, 4, 256, false}, {7, 1, 4, 1024, false}, {71, 1, 4, 1024, false},
        {58, 2, 6, 1024, false}, {69, 3, 4, 1024, false}, {66, 4, 9, 1024, true}, {19, 4, 9, 1024, true},
        {15, 5, 21, 1024, false}, {54, 5, 21, 1024, false},
    };
    for (const FAMILY_CASE& c : cases)
    {
        SCOPED_TRACE(c.device_family);
        const auto family = pgme_ekp_family_of(c.device_family);
        // An ASSERT is needed here because the lines below dereference the optional.
        ASSERT_TRUE(family.has_value());
        EXPECT_EQ(family->ekp_family, c.ekp_family);
        EXPECT_EQ(family->n_verify_bits, c.n_verify_bits);
        EXPECT_EQ(family->key_rti_cycles, c.key_rti_cycles);
        EXPECT_EQ(family->check_bit, c.check_bit);
    }
    // Family 0 always programs a non-volatile key, family 3 always a volatile one.
    EXPECT_FALSE(pgme_ekp_family_of(6)->volatile_from_element);
    EXPECT_FALSE(pgme_ekp_family_of(6)->always_volatile);
    EXPECT_TRUE(pgme_ekp_family_of(69)->always_volatile);
    EXPECT_TRUE(pgme_ekp_family_of(58)->volatile_from_element);
    // A device family without a key algorithm gives an empty optional, not some default family.
    for (int unserved : {0, 20, 23, 29, 41, 67})
        EXPECT_FALSE(pgme_ekp_family_of(unserved).has_value()) << unserved;
}

TEST(EKP_KEY_STATE, StatusReadsDecodeByFamily)
{
    // Worked rows: on family 1, 0x31 without the ignored 0x30 leaves 1, hence code 1. On family 4,
    // 11 is binary 1011, and bits 1 and 3 clear bit 0, leaving 10, which decodes to 9. On family
    // 5, 0x11 masked with 0x680E1 leaves 1, equal to the expected value, while 0x10000 lies
    // outside the mask 0x680E0 and leaves 0, so no key is seen.
    const STATUS_CASE cases[] = {
        // Older layouts: the ignored bits are dropped before the look-up; unknown values stay 23.
        {0, {8, 0, -1, false}, 9, false},
        {0, {12, 0, -1, false}, 10, false},
        {0, {3, 0, -1, false}, EKP_STATE_UNKNOWN, false},
        {1, {0x31, 0x30, -1, true}, 1, false},
        {1, {14, 0, -1, false}, 11, false},
        {2, {33, 0, -1, true}, 4, false},
        {2, {49, 0, -1, true}, 5, false},
        {2, {32, 0, -1, true}, 16, false},
        {3, {10, 0, -1, true}, EKP_STATE_UNKNOWN, false},
        // The shared decoding: bit 8 ignored on family 4, bit 7 dominates, bits 1 or 3 clear bit 0.
        {4, {0x100 | 10, 0, -1, false}, 9, false},
        {4, {0x83, 0, -1, false}, 18, false},
        {4, {11, 0, -1, false}, 9, false},
        {4, {81, 0, -1, true}, 3, false},
        {4, {113, 0, -1, true}, 8, false},
        {4, {5, 0, -1, true}, EKP_STATE_UNKNOWN, false},
        // The tamper family compares the masked bits with the expected value.
        {5, {0x11, 0x680E1, 1, true}, 1, true},
        {5, {0x0A, 0x600AE, 10, false}, 9, false},
        {5, {0x00, 0x600AE, 10, false}, 21, false},
        {5, {0x00, 0x680E1, 1, true}, EKP_STATE_VOLATILE_FAILED, false},
        {5, {0x10000, 0x680E0, 0, true}, EKP_STATE_NONE, false},
        {5, {0x21, 0x680E0, 0, true}, 6, false},
        {5, {0x40000, 0x680E0, 0, true}, EKP_STATE_VOLATILE_FAILED, false},
        {5, {0x40000, 0x600AE, 0, false}, EKP_STATE_UNKNOWN, false},
    };
    for (const STATUS_CASE& c : cases)
    {
        // The rows share the same assertion lines, so the trace is what tells a failing row apart.
        // The family is streamed before std::hex and stays decimal.
        SCOPED_TRACE(testing::Message() << "family " << c.ekp_family << " bits 0x" << std::hex << c.read.bits);
        const auto state = pgme_ekp_classify(c.ekp_family, c.read);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->code, c.code);
        EXPECT_EQ(state->fuse_programmed, c.fuse_programmed);
    }
    // An empty optional means that the family itself is not known. This differs from
    // EKP_STATE_UNKNOWN, which is a proper answer for a known family whose bits match nothing.
    EXPECT_FALSE(pgme_ekp_classify(6, {1, 0, -1, true}).has_value());
    EXPECT_FALSE(pgme_ekp_classify(-1, {1, 0, -1, true}).has_value());
}

TEST(EKP_KEY_STATE, KeyStatesThatTakeANewKey)
{
    // Some rows form pairs that differ in one input. State 2 on family 1 takes a volatile key but
    // refuses a non-volatile one, and state 16 on EKP_ALG_FAMILY_VEXARONV takes a volatile key
    // until the secure step is requested as well.
    const ALLOW_CASE cases[] = {
        {EKP_STATE_NONE, false, 1, false, true},
        {1, false, 1, false, true},
        {6, false, 4, true, true},
        {2, true, 1, false, true},
        {2, false, 1, false, false},
        {5, false, 4, false, false},
        {7, true, 4, true, true},
        // Reduced JTAG functionality: volatile only, and not with the secure step on families 2 and 4.
        {4, true, 1, true, true},
        {4, true, EKP_ALG_FAMILY_LURGAN, true, false},
        {16, true, EKP_ALG_FAMILY_VEXARONV, true, false},
        {16, true, EKP_ALG_FAMILY_VEXARONV, false, true},
        {16, true, EKP_ALG_FAMILY_TAMPER, true, true},
        {4, false, EKP_ALG_FAMILY_TAMPER, false, false},
    };
    for (const ALLOW_CASE& c : cases)
        EXPECT_EQ(pgme_ekp_state_allows(c.code, c.volatile_key, c.ekp_family, c.secure_requested), c.allowed)
            << "code " << c.code << " volatile " << c.volatile_key << " family " << c.ekp_family;
    // A non-volatile key, a locked or disabled device and every failed attempt refuse any new key.
    for (int code : {3, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 99})
        for (bool volatile_key : {false, true})
            EXPECT_FALSE(pgme_ekp_state_allows(code, volatile_key, 4, false)) << code;
}

TEST(EKP_KEY_STATE, EveryRefusalHasATextWithTheDeviceNumber)
{
    // A state that refuses nothing has no text, so a caller must test for null before using the
    // result as a string.
    EXPECT_EQ(pgme_ekp_state_text(EKP_STATE_NONE), nullptr);
    for (int code = 1; code <= 24; ++code)
    {
        const char* text = pgme_ekp_state_text(code);
        ASSERT_NE(text, nullptr) << code;
        const std::string s = text;
        // find and rfind agree when the placeholder occurs once, but also when it is absent, since
        // both then return npos. The next check rules out the second case.
        EXPECT_EQ(s.find("%d"), s.rfind("%d")) << code;
        EXPECT_NE(s.find("%d"), std::string::npos) << code;
        // The first percent sign has to be the one of the placeholder, because the text serves as
        // a format with the device number as its argument.
        EXPECT_EQ(s.find('%'), s.find("%d")) << code;
    }
    const std::string failed_non_volatile = pgme_ekp_state_text(17);
    EXPECT_EQ(failed_non_volatile, "Detected failed attempt to program the non-volatile design security key on device %d");
    // These codes share the text of code 17, and so does 99, which lies outside the range looped
    // over above. The comparison is by content, as one side is a std::string.
    for (int code : {19, 20, 21, 23, 99})
        EXPECT_EQ(pgme_ekp_state_text(code), failed_non_volatile) << code;
    EXPECT_EQ(std::string(pgme_ekp_state_text(22)),
              "Detected failed attempt to configure the volatile design security key on device %d");
    EXPECT_EQ(std::string(pgme_ekp_state_text(18)), "Device %d is disabled. It cannot accept any configuration bitstreams");
}
