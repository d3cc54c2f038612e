// One table over every family of the whole chain: each operation mask, each kind of image and each
// state the device starts in, with what the device must hold afterwards. A run that programs ends
// with the device holding the file's data; a verify passes only when the device already held it; a
// blank check only on a blank device; an examine hands over what the device holds; a refused run
// leaves the device as it was.
#include "all_families_fixture.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace
{
using F = PGMTEST_FAMILY;

// The family as the table names it: its position in the chain and the option its world line takes.
struct SWEPT
{
    const char* label;
    F family;
    const char* world_option = "";
};

enum class IMAGE
{
    EXACT,    // as large as the device (a few KiB on the large flashes: see image_bytes)
    SHORTER,
    LONGER,
    PAST_END, // a flash block that starts inside the flash and runs past its end
    ONE_BIT,  // the image the device holds in state OTHER, one data bit changed
};
enum class STATE
{
    BLANK,
    OTHER, // holding another image
    SAME,  // holding this row's image
};

void PrintTo(const SWEPT& swept, std::ostream* out)
{
    *out << swept.label;
}

constexpr unsigned P = PGM_OP_PROGRAM, V = PGM_OP_VERIFY, B = PGM_OP_BLANK_CHECK, E = PGM_OP_EXAMINE;
constexpr unsigned k_masks[] = {P, V, B, E, P | V, V | E, P | V | E};
constexpr IMAGE k_images[] = {IMAGE::EXACT, IMAGE::SHORTER, IMAGE::LONGER, IMAGE::PAST_END, IMAGE::ONE_BIT};
constexpr STATE k_states[] = {STATE::BLANK, STATE::OTHER, STATE::SAME};

// clang-format off
const SWEPT k_swept[] = {
    {"flash behind the SDM FPGA",       F::SDM, PGMTEST_ALL_FAMILIES::SDM_FLASH_OPTION},
    {"serial flash loader, speed mode", F::SFL},
    {"serial flash loader, legacy",     F::SFL, "version=0"},
    {"quad-SPI flash loader",           F::QPFL},
    {"NAND flash loader",               F::NPFL},
    {"CFI flash loader",                F::PFL},
    {"flash FPGA",                      F::FLASH_FPGA},
    {"KRN2 configuration device",       F::KRN2},
    {"enhanced configuration device",   F::OSKIN},
    {"flash CPLD",                      F::ZEBII},
    {"KQ1 CPLD",                        F::KQ1},
    {"KQ2 CPLD",                        F::KQ2},
};
// clang-format on

const char* image_name(IMAGE image)
{
    constexpr const char* names[] = {"exact", "shorter", "longer", "block past the end", "one bit changed"};
    return names[static_cast<int>(image)];
}

const char* state_name(STATE state)
{
    constexpr const char* names[] = {"blank", "holding another image", "holding this image"};
    return names[static_cast<int>(state)];
}

// The large flashes behind loaders take an image of a few KiB as their whole image: a run over
// 16 MiB of simulated flash would take minutes.
constexpr std::size_t LARGE_FLASH_IMAGE = 4096;
constexpr std::size_t BEYOND = 1024; // how far a longer image or a block runs past the device
constexpr unsigned IMAGE_SEED = 31, OTHER_SEED = 32;

std::size_t image_bytes(F family)
{
    const std::size_t capacity = PGMTEST_ALL_FAMILIES::capacity(family);
    return PGMTEST_ALL_FAMILIES::flash_image(family) ? std::min(capacity, LARGE_FLASH_IMAGE) : capacity;
}

bool applies(const SWEPT& swept, unsigned mask, IMAGE image, STATE state)
{
    const bool flash = PGMTEST_ALL_FAMILIES::flash_image(swept.family);
    const bool fits = image != IMAGE::LONGER && image != IMAGE::PAST_END;
    if ((mask & E) && !flash)
        return false; // the examined data of the other families is a device file, not a flash image
    if ((image == IMAGE::SHORTER || image == IMAGE::PAST_END) && !flash)
        return false; // their files carry the whole device
    if (!fits && !(mask & (P | V)))
        return false; // nothing of the image goes to the device
    if (swept.family == F::KQ2 && state != STATE::BLANK)
        return false; // its model counts erases and programmed rows: a second run cannot be told apart
    return fits || state != STATE::SAME;
}

// What the row's file carries, and where its flash block starts.
struct ROW_IMAGE
{
    std::vector<std::uint8_t> data;
    std::uint32_t start = 0;
};

ROW_IMAGE row_image(F family, IMAGE image)
{
    const std::size_t n = image_bytes(family);
    switch (image)
    {
    case IMAGE::EXACT: return {PGMTEST_ALL_FAMILIES::image(family, IMAGE_SEED, n)};
    case IMAGE::SHORTER: return {PGMTEST_ALL_FAMILIES::image(family, IMAGE_SEED, n / 2 + 3)};
    case IMAGE::LONGER: return {PGMTEST_ALL_FAMILIES::image(family, IMAGE_SEED, PGMTEST_ALL_FAMILIES::capacity(family) + BEYOND)};
    case IMAGE::PAST_END:
        return {PGMTEST_ALL_FAMILIES::image(family, IMAGE_SEED, 2 * BEYOND),
                std::uint32_t(PGMTEST_ALL_FAMILIES::capacity(family) - BEYOND)};
    case IMAGE::ONE_BIT:
    {
        std::vector<std::uint8_t> data = PGMTEST_ALL_FAMILIES::image(family, OTHER_SEED, n);
        data[n - n / 8] ^= 0x10; // inside the last area every family programs
        return {data};
    }
    }
    return {};
}
} // namespace

class FAMILY_SWEEP_TEST : public ALL_FAMILIES_TEST, public ::testing::WithParamInterface<SWEPT>
{
protected:
    bool run(unsigned mask, const ROW_IMAGE& image)
    {
        m_chain = m_families.chain_of(GetParam().family, mask, image.data, image.start);
        m_posted.clear();
        return engage(PGM_MODE_JTAG);
    }

    // Brings the device into the state by programming it through the same road.
    void prepare(STATE state, const ROW_IMAGE& image)
    {
        install_all(GetParam().family, GetParam().world_option);
        if (HasFatalFailure() || state == STATE::BLANK)
            return;
        const F family = GetParam().family;
        const ROW_IMAGE held =
            state == STATE::SAME ? image : ROW_IMAGE{PGMTEST_ALL_FAMILIES::image(family, OTHER_SEED, image_bytes(family))};
        ASSERT_TRUE(run(P, held)) << "the device cannot be brought into its state: " << m_recorder.errors();
        ASSERT_EQ(m_families.mismatch(family), "") << "the device does not hold the image it was brought to";
    }
};

TEST_P(FAMILY_SWEEP_TEST, EveryMaskImageAndStateEndsWithTheDeviceHoldingWhatTheRunReports)
{
    const SWEPT& swept = GetParam();
    const F family = swept.family;
    for (const unsigned mask : k_masks)
        for (const IMAGE image : k_images)
            for (const STATE state : k_states)
            {
                if (!applies(swept, mask, image, state))
                    continue;
                SCOPED_TRACE("mask 0x" + (std::ostringstream() << std::hex << mask).str() + ", " + image_name(image) +
                             " image, device " + state_name(state));
                const ROW_IMAGE file = row_image(family, image);
                prepare(state, file);
                if (HasFatalFailure())
                    return;
                const std::string before = m_families.state(family);

                const bool fits = image != IMAGE::LONGER && image != IMAGE::PAST_END;
                const bool expected = fits && ((mask & P)   ? true
                                               : (mask & V) ? state == STATE::SAME
                                               : (mask & B) ? state == STATE::BLANK
                                                            : true);
                const bool ok = run(mask, file);
                EXPECT_EQ(ok, expected) << m_recorder.errors();
                if (ok)
                    expect_clean_success();
                else
                    EXPECT_NE(m_recorder.errors(), "") << "a failed run names what failed";

                if (ok && (mask & P))
                {
                    EXPECT_EQ(m_families.mismatch(family), "") << "the device does not hold the file's data";
                    if (image == IMAGE::SHORTER && family == F::SFL)
                    {
                        // The rest of the image's device is erased (its one sector on the fast road).
                        const std::vector<std::uint8_t> held = m_families.contents(family, image_bytes(family));
                        EXPECT_EQ(std::count(held.begin() + long(file.data.size()), held.end(), 0xFF),
                                  long(held.size() - file.data.size()));
                    }
                }
                else
                {
                    EXPECT_TRUE(m_families.state(family) == before) << "the device was changed";
                }
                if (ok && mask == E)
                {
                    const std::vector<std::uint8_t> examined = m_families.examined(family);
                    EXPECT_FALSE(examined.empty()) << "the examine handed over no data";
                    const std::vector<std::uint8_t> held = m_families.contents(family, examined.size());
                    const auto differ = std::mismatch(examined.begin(), examined.end(), held.begin(), held.end());
                    EXPECT_TRUE(differ.first == examined.end())
                        << "the examined data (" << examined.size() << " bytes) differ from the device's contents at byte "
                        << (differ.first - examined.begin()) << " (examined "
                        << (differ.first == examined.end() ? 0 : unsigned(*differ.first)) << ", held "
                        << (differ.second == held.end() ? 0 : unsigned(*differ.second)) << ")";
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Families, FAMILY_SWEEP_TEST, ::testing::ValuesIn(k_swept),
                         [](const ::testing::TestParamInfo<SWEPT>& swept) {
                             std::string name;
                             for (const char* c = swept.param.label; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });
