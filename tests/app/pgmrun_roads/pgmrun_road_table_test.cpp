// pgmrun's refusals before a run, by mode and part, through pgmrun engage: for every part the device
// database lists, in every mode, for every bit of ops (and of pr_ops, fuse_ops and a flash block's
// childN), engage refuses exactly the bits outside the masks the engine offers the part's family
// (support/offered_masks.h, written down as literals) and those the narrowings listed here take
// away, and lets every other run begin. The road table holds exactly the rows listed here. The
// refusals a run met only once it had begun (or met by none) are refused before any device is
// touched, each naming the position, the device and the bit; the device keeps what it held.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "pgmrun_road_table.h"
#include "platform/devdb/devdb_bsr.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_state.h"
#include "support/offered_masks.h"
#include "support/pin_states.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/sdm_flash_samples.h"
#include "support/text_search.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_road_table
{
constexpr unsigned P = 0x1, V = 0x2, B = 0x4, E = 0x8, S = 0x10, CHECKSUM = 0x20, HOLD = 0x40, ER = 0x80;
constexpr unsigned SPECIAL = 0x800, TRACE = 0x1000, EVERY = ~0u;
constexpr unsigned IN_PS = 1u << PGM_MODE_PASSIVE_SERIAL, IN_SOCKET = 1u << PGM_MODE_JTAG_SOCKET,
                   IN_JTAG = 1u << PGM_MODE_JTAG, IN_AS = 1u << PGM_MODE_ACTIVE_SERIAL;

const std::vector<DEV_FAMILY_ENUM> KQ1 = {DEV_FAMILY_KQ1_A, DEV_FAMILY_KQ1_B, DEV_FAMILY_KQ1_C};
const std::vector<DEV_FAMILY_ENUM> KQ2 = {DEV_FAMILY_KQ2_A, DEV_FAMILY_KQ2_B};
const std::vector<DEV_FAMILY_ENUM> PIN_HOLDERS = {DEV_FAMILY_KQ1_C, DEV_FAMILY_ZEB2, DEV_FAMILY_ZEB5,
                                                  DEV_FAMILY_ZEB10_M, DEV_FAMILY_ZEB10};
const std::vector<DEV_FAMILY_ENUM> SDM = {DEV_FAMILY_TARNWELL_D, DEV_FAMILY_TARNWELL, DEV_FAMILY_OSTRAND,
                                          DEV_FAMILY_TARNWELL_E, DEV_FAMILY_OSTRAND_M};
// The families whose devices reconfigure a region: SRAM FPGAs (a PR IP in their design) and SDM
// devices.
const std::vector<DEV_FAMILY_ENUM> REGIONS = {
    DEV_FAMILY_BRAVEN,  DEV_FAMILY_CALDER,    DEV_FAMILY_VEXARON_V, DEV_FAMILY_VEXARON_VGX, DEV_FAMILY_TAMAR,
    DEV_FAMILY_VEXARON_VE, DEV_FAMILY_TAMAR_E, DEV_FAMILY_LURGAN,  DEV_FAMILY_BRAVEN_L,    DEV_FAMILY_BRAVEN_LS,
    DEV_FAMILY_GARTH,   DEV_FAMILY_CALDER_E,  DEV_FAMILY_ARDENT,    DEV_FAMILY_CORWEN,      DEV_FAMILY_LISLE,
    DEV_FAMILY_TARNWELL_D, DEV_FAMILY_TARNWELL, DEV_FAMILY_OSTRAND, DEV_FAMILY_TARNWELL_E,  DEV_FAMILY_OSTRAND_M};

// A line of the sweep, as the conditions of the narrowings read it.
struct LINE
{
    const DEV_PART_RECORD* part;
    PGM_PROGRAMMING_MODE mode;
    std::string file_kind;   // "sof", "pof", "txt"
    unsigned ops = 0, pr_ops = 0, fuse_ops = 0, child = 0;
    bool pin_states = false;   // ips= named
    bool card = false;         // the file's flash block is for the SD/MMC card behind an SDM device
    bool flash_blocks = false; // the file holds a flash block
};

bool has_clamp(const LINE& line)
{
    const DEV_BSR_RECORD* bsr = devdb_get_bsr_record(line.part->device);
    return bsr && bsr->isp_clamp;
}
// A part whose internal configuration flash the device index lays out (not every part of a family
// that has them does).
bool internal_flash(const LINE& line)
{
    return PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*ZOZ_EZIICE_INDEX::lookup_device(line.part->name));
}

// What the road table takes away from, or adds to, the engine's masks: each with the roads it is
// about and when it holds, written here from what each road does.
enum class WHEN
{
    ALWAYS,
    ALONE,              // the bits asked alone
    NO_PIN_STATES,      // the line names no ips=
    NO_CLAMP,           // the part has no ISP clamp
    IMAGE_WITHOUT_INTERNAL_FLASH,   // a POF, on a part without an internal configuration flash
    NO_FLASH_LAID_OUT,  // a configuration file, or a POF without a flash block on a part without one
    CARD,               // a flash block for the SD/MMC card
    NOT_SDM,
    WITHOUT_PROGRAM,    // widening: holds only with the program bit
};
struct ROW
{
    PGMRUN_ROAD_KIND kind;
    std::vector<DEV_FAMILY_ENUM> families;   // empty: every family
    unsigned modes;
    PGMRUN_ROAD_MASK mask;
    unsigned bits;
    WHEN when;
};
using KIND = PGMRUN_ROAD_KIND;
using MASK = PGMRUN_ROAD_MASK;
const ROW ROWS[] = {
    // A mode's road has no stage for these at all: passive serial configures, a region is
    // reconfigured in the JTAG mode by pr_ops=0x1, a flash block is worked on in the JTAG and
    // active-serial modes, key and fuse files go to an SDM device in the JTAG mode.
    {KIND::NONE_ON_ROAD, {}, IN_PS, MASK::OPS, EVERY & ~0x200u & ~P, WHEN::ALWAYS},
    {KIND::NONE_ON_ROAD, {}, IN_PS | IN_SOCKET | IN_AS, MASK::PR_OPS, EVERY, WHEN::ALWAYS},
    {KIND::NONE_ON_ROAD, {}, IN_JTAG, MASK::PR_OPS, EVERY & ~P, WHEN::ALWAYS},
    {KIND::NONE_ON_ROAD, {}, IN_PS | IN_SOCKET, MASK::CHILD, EVERY, WHEN::ALWAYS},
    {KIND::NONE_ON_ROAD, {}, IN_PS | IN_SOCKET | IN_AS, MASK::FUSE_OPS, EVERY, WHEN::ALWAYS},
    // Narrowings: the masks offer these, the roads would not do them as asked.
    {KIND::NARROWS, KQ1, IN_JTAG | IN_SOCKET, MASK::OPS, CHECKSUM, WHEN::ALWAYS},
    {KIND::NARROWS, {DEV_FAMILY_KRN1}, IN_JTAG | IN_SOCKET, MASK::OPS, ER, WHEN::ALWAYS},
    {KIND::NARROWS, PIN_HOLDERS, IN_JTAG, MASK::OPS, HOLD, WHEN::ALONE},
    {KIND::NARROWS, PIN_HOLDERS, IN_JTAG, MASK::OPS, HOLD, WHEN::NO_PIN_STATES},
    {KIND::NARROWS, PIN_HOLDERS, IN_JTAG, MASK::OPS, HOLD, WHEN::NO_CLAMP},
    {KIND::NARROWS, KQ2, IN_JTAG, MASK::OPS, S, WHEN::ALONE},
    {KIND::NARROWS, SDM, IN_JTAG, MASK::OPS, P, WHEN::IMAGE_WITHOUT_INTERNAL_FLASH},
    {KIND::NARROWS, SDM, IN_JTAG, MASK::OPS, B | E, WHEN::NO_FLASH_LAID_OUT},
    {KIND::NARROWS, SDM, IN_JTAG, MASK::CHILD, ER | B, WHEN::CARD},
    {KIND::NARROWS, {}, IN_JTAG, MASK::PR_OPS, EVERY, WHEN::ALWAYS},   // the families without a region
    {KIND::NARROWS, {}, IN_JTAG, MASK::FUSE_OPS, EVERY, WHEN::NOT_SDM},
    // Widenings: the masks leave these out, the roads do them.
    {KIND::WIDENS, KQ2, IN_JTAG | IN_SOCKET, MASK::OPS, ER, WHEN::WITHOUT_PROGRAM},
    {KIND::WIDENS, KQ2, IN_JTAG, MASK::OPS, E, WHEN::ALWAYS},
};
const ROW& NO_REGION_ROW = ROWS[14];

bool in(const std::vector<DEV_FAMILY_ENUM>& families, DEV_FAMILY_ENUM family)
{
    return families.empty() || std::find(families.begin(), families.end(), family) != families.end();
}

unsigned mask_of(const LINE& line, MASK mask)
{
    switch (mask)
    {
    case MASK::OPS:
        return line.ops;
    case MASK::CHILD:
        return line.child;
    case MASK::PR_OPS:
        return line.pr_ops;
    case MASK::FUSE_OPS:
        break;
    }
    return line.fuse_ops;
}

bool holds(const ROW& row, const LINE& line)
{
    switch (row.when)
    {
    case WHEN::ALWAYS:
        return true;
    case WHEN::ALONE:
        return mask_of(line, row.mask) == row.bits;
    case WHEN::NO_PIN_STATES:
        return !line.pin_states;
    case WHEN::NO_CLAMP:
        return !has_clamp(line);
    case WHEN::IMAGE_WITHOUT_INTERNAL_FLASH:
        return line.file_kind == "pof" && !internal_flash(line);
    case WHEN::NO_FLASH_LAID_OUT:
        return line.file_kind == "sof" || (line.file_kind == "pof" && !line.flash_blocks && !internal_flash(line));
    case WHEN::CARD:
        return line.card;
    case WHEN::NOT_SDM:
        return !in(SDM, line.part->family);
    case WHEN::WITHOUT_PROGRAM:
        return (line.ops & P) != 0;
    }
    return false;
}

bool covers(const ROW& row, const LINE& line)
{
    if (!(row.modes & (1u << line.mode)) || !in(row.families, line.part->family))
        return false;
    return &row != &NO_REGION_ROW || !in(REGIONS, line.part->family);
}

// The bits of a mask of the line that the rows refuse.
unsigned refused_by_rows(const LINE& line, MASK mask)
{
    unsigned refused = 0;
    for (const ROW& row : ROWS)
        if (row.mask == mask && covers(row, line) && holds(row, line) == (row.kind != KIND::WIDENS))
            refused |= row.bits;
    return refused & mask_of(line, mask);
}

unsigned widened(const LINE& line)
{
    unsigned bits = 0;
    for (const ROW& row : ROWS)
        if (row.kind == KIND::WIDENS && covers(row, line) && holds(row, line))
            bits |= row.bits;
    return bits;
}

// Whether engage is to let the line's run begin: every bit asked is offered (the engine's masks
// and the rows' widenings) and none is refused by a row.
bool expected_to_begin(const LINE& line)
{
    const PGMTEST_OFFER_ROW* offer = pgmtest_offer_row(line.part->family);
    if (!offer || !((line.ops ? offer->line_modes : offer->empty_line_modes) & (1u << line.mode)))
        return false;
    unsigned offered = line.mode == PGM_MODE_PASSIVE_SERIAL
                           ? P
                           : pgmtest_offered(*offer, line.mode, line.file_kind, true, false).value_or(0);
    const bool sdm_alone = offer->sdm_alone && line.mode == PGM_MODE_JTAG &&
                           (line.ops == B || line.ops == E || line.ops == SPECIAL || line.ops == TRACE);
    if (sdm_alone)
        offered |= line.ops;
    if (line.ops & ~(offered | widened(line)))
        return false;
    for (const MASK mask : {MASK::OPS, MASK::CHILD, MASK::PR_OPS, MASK::FUSE_OPS})
        if (refused_by_rows(line, mask))
            return false;
    // A flash block is worked on by a loader's stages, which erase, examine, blank-check, program
    // and verify; a region's and the fuse files' roads take program and examine at most.
    if (line.child & ~0x8Fu)
        return false;
    if (line.fuse_ops & ~(P | E))
        return false;
    return true;
}

const char* mode_name(PGM_PROGRAMMING_MODE mode)
{
    switch (mode)
    {
    case PGM_MODE_PASSIVE_SERIAL:
        return "PS";
    case PGM_MODE_JTAG_SOCKET:
        return "JTAG_SOCKET";
    case PGM_MODE_ACTIVE_SERIAL:
        return "AS";
    case PGM_MODE_JTAG:
        break;
    }
    return "JTAG";
}

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

const PGM_PROGRAMMING_MODE MODES[] = {PGM_MODE_PASSIVE_SERIAL, PGM_MODE_JTAG_SOCKET, PGM_MODE_JTAG,
                                      PGM_MODE_ACTIVE_SERIAL};
constexpr unsigned OPERATION_BITS[] = {P, V, B, E, S, CHECKSUM, HOLD, ER, 0x100, SPECIAL, TRACE};
constexpr unsigned MASK_BITS[] = {P, V, B, E, S, CHECKSUM, HOLD, ER};

// The parts a chain description can ask work of: a byte-code line (MULTIPLE) and a hidden TAP's
// line have tests of their own.
std::vector<const DEV_PART_RECORD*> described_parts()
{
    std::vector<const DEV_PART_RECORD*> parts;
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (part.family != DEV_FAMILY_NONE && part.family != DEV_FAMILY_DUMMY)
            parts.push_back(&part);
    return parts;
}

// Two cables with nothing on them: one for the JTAG, passive-serial and active-serial modes, one
// with a socket adapter. A run pgmrun lets begin says which cable it uses and stops at the chain.
constexpr const char* EMPTY_CABLES = "cable \"Plain [USB-0]\" features=0xB\n"
                                     "cable \"Socket [USB-1]\" features=0x5\n";

class PGMRUN_ROAD_TABLE_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        sim_install_world_text(EMPTY_CABLES);
        pgmtest_ips_file(m_dir.file("pins.ips"), "");
        std::ofstream(m_dir.file("rows.fuse")) << "PGMFUSE 1\nrow 0 8 0x1\n";
    }

    // The part's programming file of the kind, written once; "txt" names a trace's file of its own.
    std::string file_for(const DEV_PART_RECORD& part, const std::string& kind, const std::string& flash = "")
    {
        const std::string name = std::string(part.name) + (flash.empty() ? "" : "_" + flash) + "." + kind;
        if (kind != "txt" && m_written.insert(name).second)
        {
            PGMTEST_PROGRAMMING_FILE file =
                PGMTEST_PROGRAMMING_FILE::make(kind == "sof" ? PGMIO_CONTAINER_SOF : PGMIO_CONTAINER_POF, part.name, 64);
            if (!flash.empty())
                file.flash_blocks = {{0, flash, pgmtest_pattern_bytes(256, 3)}};
            EXPECT_TRUE(file.write(m_dir.file(name)));
        }
        return m_dir.file(name);
    }
    // A fuse file of the part's own (an examine writes it); a device without fuses (no SDM device) is
    // given a key file (whole: its header is judged as the description is read), which is not read
    // against the device's fuses before the run.
    std::string fuses_for(const DEV_PART_RECORD& part)
    {
        const bool sdm = in(SDM, part.family);
        const std::string name = std::string(part.name) + (sdm ? ".fuse" : ".akf");
        if (!m_written.insert(name).second)
            return m_dir.file(name);
        if (sdm)
            std::ofstream(m_dir.file(name)) << "PGMFUSE 1\nrow 0 8 0x1\n";
        else
            report_write_file(m_dir.file(name), report_key_file_bytes(report_sample_keychain()));
        return m_dir.file(name);
    }

    // One line of a sweep: what it asks (`fields` after the device's name), and the bits a refusal
    // of it names one of (0: a refusal of its device, whatever it asks).
    struct CASE
    {
        LINE line;
        std::string fields;
        unsigned named;
    };
    void add(std::vector<CASE>& cases, const LINE& line, const std::string& fields, unsigned named)
    {
        const PGMTEST_OFFER_ROW* offer = pgmtest_offer_row(line.part->family);
        if (!((line.ops ? offer->line_modes : offer->empty_line_modes) & (1u << line.mode)))
            named = 0;
        cases.push_back({line, fields, named});
    }

    // engage of the cases of one mode as one chain description, a line each, on the cable that serves
    // the mode: pgmrun names each position it refuses before the run (its line naming the device and
    // a bit of the case's), the refused positions are taken out and the rest is run again, until a
    // run begins or no line is left. Each line is refused where the masks and the rows say, and the
    // others begin.
    void sweep(PGM_PROGRAMMING_MODE mode, const std::vector<CASE>& cases)
    {
        // A chain holds at most 64 positions.
        constexpr std::size_t MOST = 64;
        for (std::size_t first = 0; first < cases.size(); first += MOST)
            sweep_chain(mode, std::vector<CASE>(cases.begin() + first,
                                                cases.begin() + std::min(cases.size(), first + MOST)));
    }
    void sweep_chain(PGM_PROGRAMMING_MODE mode, const std::vector<CASE>& cases)
    {
        std::vector<std::size_t> remaining(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i)
            remaining[i] = i;
        std::vector<bool> refused(cases.size(), false);
        const std::string path = m_dir.file("sweep.cdf");
        while (!remaining.empty())
        {
            std::ofstream text(path, std::ios::trunc);
            text << "PGMCDF 1\nmode " << mode_name(mode) << "\n";
            for (const std::size_t i : remaining)
                text << "device " << cases[i].line.part->name << " " << cases[i].fields << "\n";
            text.close();
            const PGMTEST_PGMRUN_RESULT run =
                pgmtest_pgmrun({"engage", path, "--cable", mode == PGM_MODE_JTAG_SOCKET ? "Socket" : "Plain"});
            if (contains(run.output, "Using cable"))
                break;
            ASSERT_EQ(run.exit_code, 1) << run.output << run.errors;
            EXPECT_EQ(run.output, "");
            std::vector<std::size_t> left;
            std::set<std::size_t> named;
            std::istringstream lines(run.errors);
            for (std::string one; std::getline(lines, one);)
            {
                std::size_t position = 0;
                if (std::sscanf(one.c_str(), "pgmrun: position %zu (", &position) != 1 || position == 0 ||
                    position > remaining.size())
                    continue;
                const CASE& c = cases[remaining[position - 1]];
                named.insert(position - 1);
                bool bit_named = c.named == 0;
                for (unsigned bit = 1; bit != 0; bit <<= 1)
                    bit_named = bit_named || ((c.named & bit) && contains(one, hex(bit)));
                EXPECT_TRUE(contains(one, std::string("(") + c.line.part->name + "): ") && bit_named)
                    << c.fields << "\n" << one;
            }
            ASSERT_FALSE(named.empty()) << run.errors;
            for (std::size_t p = 0; p < remaining.size(); ++p)
            {
                if (named.count(p))
                    refused[remaining[p]] = true;
                else
                    left.push_back(remaining[p]);
            }
            remaining = std::move(left);
        }
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(!refused[i], expected_to_begin(cases[i].line))
                << cases[i].line.part->name << " mode " << mode_name(mode) << ": " << cases[i].fields;
    }

    PGMTEST_TEMP_DIR m_dir;
    std::set<std::string> m_written;
};

// The road table's rows are the ones listed above, in order, each naming its road and why.
TEST(PGMRUN_ROAD_TABLE_ROWS_TEST, TheTableHoldsTheRowsListedForIt)
{
    const std::span<const PGMRUN_ROAD_ROW> rows = pgmrun_road_rows();
    ASSERT_EQ(rows.size(), std::size(ROWS));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].road);
        std::vector<DEV_FAMILY_ENUM> families;
        for (const unsigned family : rows[i].families)
            families.push_back(static_cast<DEV_FAMILY_ENUM>(family));
        const std::vector<DEV_FAMILY_ENUM> listed =
            &ROWS[i] == &NO_REGION_ROW ? std::vector<DEV_FAMILY_ENUM>() : ROWS[i].families;
        EXPECT_EQ(rows[i].kind, ROWS[i].kind);
        EXPECT_EQ(rows[i].modes, ROWS[i].modes);
        EXPECT_EQ(rows[i].mask, ROWS[i].mask);
        EXPECT_EQ(hex(rows[i].bits), hex(ROWS[i].bits));
        if (&ROWS[i] != &NO_REGION_ROW)
        {
            EXPECT_EQ(families, listed);
        }
        // The families without a region: every family of the database but those that reconfigure
        // one (and the two that are no devices).
        for (const DEV_FAMILY_RECORD& family : DEV_FAMILY_MANAGER::families())
            if (&ROWS[i] == &NO_REGION_ROW && family.code != DEV_FAMILY_NONE && family.code != DEV_FAMILY_DUMMY)
            {
                EXPECT_NE(std::count(families.begin(), families.end(), family.code) != 0, in(REGIONS, family.code))
                    << family.debug_string;
            }
        EXPECT_NE(std::string(rows[i].road), "");
        EXPECT_NE(std::string(rows[i].why), "");
    }
}

// Every part, mode, kind of file and bit of ops (and the pin hold with its program, with and without
// a pin-state file, and an erase with its program).
TEST_F(PGMRUN_ROAD_TABLE_TEST, EveryPartsOperationsAreRefusedExactlyWhereTheMasksAndNarrowingsSay)
{
    std::vector<std::pair<unsigned, bool>> masks;   // ops, ips= named
    for (const unsigned bit : OPERATION_BITS)
        masks.push_back({bit, false});
    masks.insert(masks.end(), {{HOLD | P, true}, {HOLD | P, false}, {ER | P, false}});
    for (const PGM_PROGRAMMING_MODE mode : MODES)
        for (const auto& [ops, pins] : masks)
        {
            std::vector<CASE> cases;
            for (const DEV_PART_RECORD* part : described_parts())
            {
                ASSERT_NE(pgmtest_offer_row(part->family), nullptr) << part->name;
                // A configuration file for the families whose offer it changes or that are
                // configured by one.
                const PGMTEST_OFFER_ROW& offer = *pgmtest_offer_row(part->family);
                const bool configured = offer.jtag_sof != offer.jtag || offer.jtag == 0x1;
                for (const std::string kind : {"pof", "sof"})
                {
                    if (kind == "sof" && !configured)
                        continue;
                    LINE line{part, mode, kind};
                    line.ops = ops;
                    line.pin_states = pins;
                    // An SDM device writes its debug trace to its line's file.
                    if (ops == TRACE && in(SDM, part->family))
                        line.file_kind = "txt";
                    std::string fields = "ops=" + hex(ops) + " file=\"" + file_for(*part, line.file_kind) + "\"";
                    if (pins)
                        fields += " ips=\"" + m_dir.file("pins.ips") + "\"";
                    add(cases, line, fields, ops);
                }
            }
            sweep(mode, cases);
        }
}

// Every part and mode, each bit of pr_ops (with a region's bitstream) and of fuse_ops (with a fuse
// file), the line asking nothing else.
TEST_F(PGMRUN_ROAD_TABLE_TEST, EveryPartsRegionAndFuseBitsAreRefusedExactlyWhereTheRoadsSay)
{
    for (const PGM_PROGRAMMING_MODE mode : MODES)
        for (const unsigned bit : MASK_BITS)
        {
            std::vector<CASE> regions, fuses;
            for (const DEV_PART_RECORD* part : described_parts())
            {
                LINE region{part, mode, ""};
                region.pr_ops = bit;
                add(regions, region, "ops=0x0 pr_ops=" + hex(bit) + " pr_file=\"" + example("region.rbf") + "\"", bit);
                LINE fuse{part, mode, ""};
                fuse.fuse_ops = bit;
                add(fuses, fuse, "ops=0x0 fuse_ops=" + hex(bit) + " fuse0=\"" + fuses_for(*part) + "\"", bit);
            }
            sweep(mode, regions);
            sweep(mode, fuses);
        }
}

// The flash blocks of the files that carry them: a loader design of every FPGA configured over
// JTAG (its flash a serial flash), an SDM device's image for its quad-SPI flash and for its SD/MMC
// card; each bit of child0 in every mode.
TEST_F(PGMRUN_ROAD_TABLE_TEST, EveryFlashBlocksBitIsRefusedExactlyWhereTheRoadsSay)
{
    for (const PGM_PROGRAMMING_MODE mode : MODES)
        for (const unsigned bit : MASK_BITS)
        {
            std::vector<CASE> cases;
            for (const DEV_PART_RECORD* part : described_parts())
            {
                // Only a device configured over JTAG runs a loader or has a flash behind it.
                if (pgmtest_offer_row(part->family)->jtag != 0x1)
                    continue;
                for (const std::string& flash : in(SDM, part->family) ? std::vector<std::string>{"ksc64", "sdmmc"}
                                                                      : std::vector<std::string>{"ksc1"})
                {
                    LINE line{part, mode, "pof"};
                    line.child = bit;
                    line.flash_blocks = true;
                    line.card = flash == "sdmmc";
                    add(cases, line, "ops=0x0 child0=" + hex(bit) + " file=\"" + file_for(*part, "pof", flash) + "\"",
                        bit);
                }
            }
            sweep(mode, cases);
        }
}

// Everything the world's devices hold, on every cable.
std::string held()
{
    std::string text;
    for (std::size_t c = 0; c < sim_world().cable_count(); ++c)
        text += sim_state_text(sim_world().cable(c), true);
    return text;
}

// Runs that began before and ended with a device touched, or with a success that did not do what
// was asked, are refused before any device is touched: exit status 1, nothing on standard output,
// pgmrun's line naming the position, the device and the bit, and every device keeps what it held
// (the default world, its SD/MMC card holding a partition, its first FPGA running a design).
TEST_F(PGMRUN_ROAD_TABLE_TEST, WhatARoadCannotDoIsRefusedBeforeAnyDeviceIsTouched)
{
    sim_install_world_text(sim_default_hardware_text());
    PGMTEST_PROGRAMMING_FILE card;
    card.kind = PGMIO_CONTAINER_POF;
    card.device = "ts1s40";
    card.flash_blocks = {{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 41)}};
    ASSERT_TRUE(card.write(m_dir.file("card.pof")));
    const std::vector<std::string> parts = sim_default_world_parts();
    // A description of the default world's chain, the device at `index` (from 0) asking `fields`.
    const auto chain = [&parts](std::size_t index, const std::string& fields) {
        std::string text = "mode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " + (p == index ? fields : std::string("ops=0x0")) + "\n";
        return text;
    };
    const auto engage = [this](const std::string& description) {
        std::ofstream(m_dir.file("run.cdf"), std::ios::trunc) << "PGMCDF 1\n" << description;
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf"), "--cable", "USB-Zapline"});
    };
    const std::string ps_line = "mode PS\ndevice ar5c10 ops=%s file=\"" + example("blinky.sof") + "\"\n";
    for (const std::string& set_up : {chain(2, "ops=0x0 child0=0x1 file=\"" + m_dir.file("card.pof") + "\""),
                                      chain(0, "ops=0x1 file=\"" + example("blinky.sof") + "\"")})
    {
        const PGMTEST_PGMRUN_RESULT done = engage(set_up);
        ASSERT_EQ(done.exit_code, 0) << done.output << done.errors;
    }
    const std::string ips = " ips=\"" + m_dir.file("pins.ips") + "\"";
    const std::string flash_cpld = " file=\"" + example("flash_cpld.pof") + "\"";
    const std::string design = " file=\"" + example("sdm_design.sof") + "\"";
    struct CASE
    {
        std::string description;
        std::string refused;   // pgmrun's line, after "pgmrun: position "
    };
    const CASE cases[] = {
        // Passive serial only configures.
        {"mode PS\ndevice ar5c10 ops=0x2 file=\"" + example("blinky.sof") + "\"\n",
         "1 (ar5c10): operation 0x2 (verify) would be done by no stage of the passive-serial mode: a passive-serial "
         "download configures the device from its file and does nothing else (ops=0x1); the device takes 0x1 "
         "(program)"},
        {"mode PS\ndevice ar5c10 ops=0x83 file=\"" + example("blinky.sof") + "\"\n",
         "1 (ar5c10): operations 0x2 (verify), 0x80 (erase) would be done by no stage of the passive-serial mode"},
        // The flash CPLD of the board has no ISP clamp; the pin hold needs a pin-state file.
        {chain(1, "ops=0x41" + flash_cpld + ips),
         "2 (zb2c240): operation 0x40 (pin hold) would be done by no stage of the JTAG mode: the part has no ISP clamp"},
        {chain(1, "ops=0x43" + flash_cpld + ips), "2 (zb2c240): operation 0x40 (pin hold) would be done by no stage"},
        {chain(3, "ops=0x41 file=\"" + example("flash_fpga.pof") + "\""),
         "4 (zb10m08): operation 0x40 (pin hold) holds the device's pins at the states of an I/O pin-state file, and "
         "the line names none"},
        // The SDM device's own program from its flash's image, and its blank-check and examine of a
        // design that lays out no flash.
        {chain(2, "ops=0x1 child0=0x3 file=\"" + example("sdm_flash.pof") + "\""),
         "3 (ts1s40): operation 0x1 (program) would be done by no stage of the JTAG mode: a flash image programs a "
         "device's internal configuration flash, and the part has none"},
        {chain(2, "ops=0x8" + design), "3 (ts1s40): operation 0x8 (examine) would be done by no stage of the JTAG "
                                       "mode: the device's blank-check and examine read the flash its file lays out"},
        {chain(2, "ops=0x4" + design), "3 (ts1s40): operation 0x4 (blank-check) would be done by no stage"},
        // The card is never erased or blank-checked.
        {chain(2, "ops=0x0 child0=0x80 file=\"" + m_dir.file("card.pof") + "\""),
         "3 (ts1s40): child0=0x80: operation 0x80 (erase) would be done by no stage of the JTAG mode: the card is "
         "written and read, never erased or blank-checked"},
        {chain(2, "ops=0x0 child0=0x4 file=\"" + m_dir.file("card.pof") + "\""),
         "3 (ts1s40): child0=0x4: operation 0x4 (blank-check) would be done by no stage"},
        {chain(2, "ops=0x0 child0=0x84 file=\"" + m_dir.file("card.pof") + "\""),
         "3 (ts1s40): child0=0x84: operations 0x4 (blank-check), 0x80 (erase) would be done by no stage"},
    };
    const std::string before = held();
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.description);
        const PGMTEST_PGMRUN_RESULT run = engage(c.description);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(contains(run.errors, "pgmrun: position " + c.refused)) << run.errors;
        EXPECT_EQ(held(), before);
    }
}

// A part with an ISP clamp holds its pins only at the states of a pin-state file: without one the
// pin hold is refused before the part is touched.
TEST_F(PGMRUN_ROAD_TABLE_TEST, APinHoldWithoutAPinStateFileIsRefusedOnAPartWithAClamp)
{
    sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                           "device zebii_cpld name=zb5c64 idcode=0x020A40DD ir=10\n");
    const DEV_PART_RECORD* zb5c64 = nullptr;
    for (const DEV_PART_RECORD* part : described_parts())
        if (std::string(part->name) == "zb5c64")
            zb5c64 = part;
    ASSERT_NE(zb5c64, nullptr);
    std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\ndevice zb5c64 ops=0x43 file=\"" << file_for(*zb5c64, "pof")
                                         << "\"\n";
    const std::string before = held();
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", m_dir.file("run.cdf")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, "pgmrun: position 1 (zb5c64): operation 0x40 (pin hold) holds the device's pins at the "
                          "states of an I/O pin-state file, and the line names none (ips=FILE); the device takes "
                          "0x1 (program), 0x2 (verify), 0x4 (blank-check), 0x8 (examine), 0x10 (secure), "
                          "0x40 (pin hold), 0x80 (erase)\n");
    EXPECT_EQ(held(), before);
}

// ts1e10 is of a family whose parts may have an internal configuration flash, and has none: a flash
// image's blocks go to its quad-SPI flash, as on ts1s40, and its own program from the image is
// refused before the run.
TEST_F(PGMRUN_ROAD_TABLE_TEST, AnSdmPartWithoutAnInternalFlashProgramsTheQuadSpiFlashOfItsImage)
{
    SIM_WORLD& world = sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                              "device sdm name=ts1e10 idcode=0x0343C0DD ir=10 qspi0_size=131072\n");
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ts1e10";
    const std::vector<std::uint8_t> block = pgmtest_pattern_bytes(0x1000, 61);
    image.flash_blocks = {{0, "ksc1", block}};
    ASSERT_TRUE(image.write(m_dir.file("image.pof")));
    const auto engage = [this](const std::string& masks) {
        std::ofstream(m_dir.file("run.cdf"), std::ios::trunc)
            << "PGMCDF 1\ndevice ts1e10 " << masks << " file=\"" << m_dir.file("image.pof") << "\"\n";
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf")});
    };
    const PGMTEST_PGMRUN_RESULT refused = engage("ops=0x1 child0=0x3");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.errors, "pgmrun: position 1 (ts1e10): operation 0x1 (program) would be done by no "
                                         "stage of the JTAG mode: a flash image programs a device's internal "
                                         "configuration flash, and the part has none"))
        << refused.errors;
    const PGMTEST_PGMRUN_RESULT programmed = engage("ops=0x0 child0=0x3");
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_TRUE(contains(programmed.output, "pgmrun: device 1 (ts1e10): flash block 0 programmed and verified"))
        << programmed.output;
    const std::vector<std::uint8_t> held =
        dynamic_cast<SIM_SDM_DEVICE&>(world.cable(0).chain().device(0)).state().qspi[0]->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.begin() + block.size()), sdm_bit_reversed(block));
}
} // namespace pgmrun_road_table
