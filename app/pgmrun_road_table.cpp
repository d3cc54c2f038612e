// pgmrun's road table (pgmrun_road_table.h): its rows, and the refusals they make of a line.
#include "pgmrun_road_table.h"

#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_kq2_algorithm.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jtag_bsr.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace
{
constexpr unsigned EVERY_BIT = ~0u;
constexpr unsigned EVERY_OPERATION = ~0u & ~unsigned(PGM_OP_IGNORED);

constexpr unsigned KQ1_FAMILIES[] = {DEV_FAMILY_KQ1_A, DEV_FAMILY_KQ1_B, DEV_FAMILY_KQ1_C};
constexpr unsigned KQ2_FAMILIES[] = {DEV_FAMILY_KQ2_A, DEV_FAMILY_KQ2_B};
constexpr unsigned KRN1_FAMILIES[] = {DEV_FAMILY_KRN1};
// The families whose JTAG mask offers the pin hold (0x40).
constexpr unsigned PIN_HOLD_FAMILIES[] = {DEV_FAMILY_KQ1_C, DEV_FAMILY_ZEB2, DEV_FAMILY_ZEB5, DEV_FAMILY_ZEB10_M,
                                          DEV_FAMILY_ZEB10};
constexpr unsigned SDM_FAMILIES[] = {DEV_FAMILY_TARNWELL_D, DEV_FAMILY_TARNWELL, DEV_FAMILY_OSTRAND,
                                     DEV_FAMILY_TARNWELL_E, DEV_FAMILY_OSTRAND_M};
// The families whose devices carry no PR IP: a region is reconfigured in a running SRAM FPGA's
// design or through an SDM.
constexpr unsigned NO_REGION_FAMILIES[] = {
    DEV_FAMILY_KSC,   DEV_FAMILY_SDMMC, DEV_FAMILY_KSC_SOCKET, DEV_FAMILY_FLASH,   DEV_FAMILY_KRN1, DEV_FAMILY_KRN2,
    DEV_FAMILY_OSKIN, DEV_FAMILY_KQ1_A, DEV_FAMILY_KQ1_B,      DEV_FAMILY_KQ1_C,   DEV_FAMILY_KQ2_A, DEV_FAMILY_KQ2_B,
    DEV_FAMILY_ZEB2,  DEV_FAMILY_ZEB5,  DEV_FAMILY_ZEB10_M,    DEV_FAMILY_ZEB10,
};

bool holds_pins_alone(PGM_PROGRAMMING_MODE, const PGM_CHAIN_ELEMENT& element)
{
    return (element.get_operation_mask() & ~PGM_OP_IGNORED) == PGME_HOLD_PINS;
}

bool names_no_pin_states(PGM_PROGRAMMING_MODE, const PGM_CHAIN_ELEMENT& element)
{
    return element.get_ips_path().empty();
}

bool part_without_clamp(const PGM_CHAIN_ELEMENT& element)
{
    const PGM_JTAG_BSR* bsr = element.get_jtag_bsr();
    return !bsr || !bsr->use_isp_clamp();
}

bool erases_with_program(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    return !pgme_kq2_erase_needs_program(mode, &element);
}

// A KQ2 line whose own operations make no program of its byte-code pass: its secure is done only
// while another KQ2 line of the chain asks for one (pgmrun_road.cpp refuses it by the chain).
bool secures_without_program(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    return mode == PGM_MODE_JTAG && !(element.get_operation_mask() & PGM_OP_PROGRAM);
}

bool file_is(const PGM_CHAIN_ELEMENT& element, std::initializer_list<FIO_EXTENSION_TYPE> types)
{
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(element.get_path().extension());
    return std::find(types.begin(), types.end(), type) != types.end();
}

// An SDM device without an internal configuration flash, given a flash image and no configuration
// file beside it (helper=): its own program has no file to configure from.
bool flash_image_without_internal_flash(const PGM_CHAIN_ELEMENT& element)
{
    return !PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*element.get_device()) &&
           file_is(element, {FIO_EXTENSION_POF}) && element.get_helper_path().empty();
}

// A file that lays out no flash of an SDM device: a configuration file, or a flash image without a
// flash block on a part without an internal configuration flash (whose layout the device gives).
bool lays_out_no_flash(const PGM_CHAIN_ELEMENT& element)
{
    return file_is(element, {FIO_EXTENSION_SOF, FIO_EXTENSION_RBF}) ||
           (file_is(element, {FIO_EXTENSION_POF}) && element.get_n_children(PGM_POF_BLOCK_FLASH) == 0 &&
            !PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*element.get_device()));
}

bool sdm_card(const PGM_CHAIN_ELEMENT& element) { return PGME_UNIFIED_FLASH_IMAGE::is_sdm_card(element); }

bool without_sdm(const PGM_CHAIN_ELEMENT& element) { return !element.get_device()->is_sdm(); }

using KIND = PGMRUN_ROAD_KIND;
using MASK = PGMRUN_ROAD_MASK;

// clang-format off
const PGMRUN_ROAD_ROW ROWS[] = {
    // What a mode's road has no stage for at all.
    {KIND::NONE_ON_ROAD, "every device in the passive-serial mode", {}, PGMRUN_IN_PS, MASK::OPS,
     EVERY_OPERATION & ~unsigned(PGM_OP_PROGRAM), nullptr, nullptr,
     "would be done by no stage of the passive-serial mode: a passive-serial download configures the device from "
     "its file and does nothing else (ops=0x1)"},
    {KIND::NONE_ON_ROAD, "a region outside the JTAG mode", {}, PGMRUN_IN_PS | PGMRUN_IN_SOCKET | PGMRUN_IN_AS,
     MASK::PR_OPS, EVERY_BIT, nullptr, nullptr,
     "{mask} asks for a region's reconfiguration, which runs through the PR IP of the device's design in the JTAG "
     "mode alone"},
    {KIND::NONE_ON_ROAD, "a region in the JTAG mode", {}, PGMRUN_IN_JTAG, MASK::PR_OPS,
     EVERY_BIT & ~unsigned(PGM_OP_PROGRAM), nullptr, nullptr,
     "would be done by no stage: a region is reconfigured by pr_ops=0x1 alone"},
    {KIND::NONE_ON_ROAD, "a flash block in the passive-serial and socket-adapter modes", {},
     PGMRUN_IN_PS | PGMRUN_IN_SOCKET, MASK::CHILD, EVERY_BIT, nullptr, nullptr,
     "{mask} asks for work on a flash block, which a flash loader does in the JTAG mode, or the active-serial port "
     "on its own flash: this mode runs neither"},
    {KIND::NONE_ON_ROAD, "key and fuse files outside the JTAG mode", {}, PGMRUN_IN_PS | PGMRUN_IN_SOCKET | PGMRUN_IN_AS,
     MASK::FUSE_OPS, EVERY_BIT, nullptr, nullptr,
     "{mask} asks for work on key and fuse files, which go to an SDM device in the JTAG mode alone"},

    // What the engine's masks offer and a road would not do as asked.
    {KIND::NARROWS, "KQ1 CPLDs, in system and in a socket adapter", KQ1_FAMILIES, PGMRUN_IN_JTAG | PGMRUN_IN_SOCKET,
     MASK::OPS, PGM_OP_CHECKSUM, nullptr, nullptr,
     "would be done by no stage: the KQ1 algorithm reads no checksum"},
    {KIND::NARROWS, "KRN1 configuration devices, in system and in a socket adapter", KRN1_FAMILIES,
     PGMRUN_IN_JTAG | PGMRUN_IN_SOCKET, MASK::OPS, PGM_OP_ERASE, nullptr, nullptr,
     "would be done by no stage: the KRN1 algorithm has no erase, its program writes over what the device holds"},
    {KIND::NARROWS, "devices that hold their pins in ISP, the pin hold asked alone", PIN_HOLD_FAMILIES, PGMRUN_IN_JTAG,
     MASK::OPS, PGME_HOLD_PINS, nullptr, holds_pins_alone,
     "holds the device's pins at its I/O pin states while another of its operations runs; asked alone it does "
     "nothing"},
    {KIND::NARROWS, "devices that hold their pins in ISP, without a pin-state file", PIN_HOLD_FAMILIES, PGMRUN_IN_JTAG,
     MASK::OPS, PGME_HOLD_PINS, nullptr, names_no_pin_states,
     "holds the device's pins at the states of an I/O pin-state file, and the line names none (ips=FILE)"},
    {KIND::NARROWS, "parts without an ISP clamp", PIN_HOLD_FAMILIES, PGMRUN_IN_JTAG, MASK::OPS, PGME_HOLD_PINS,
     part_without_clamp, nullptr,
     "would be done by no stage of the JTAG mode: the part has no ISP clamp to hold its pins with (its "
     "boundary-scan description has none)"},
    {KIND::NARROWS, "KQ2 CPLDs over JTAG (generated byte code), a secure while no KQ2 line of the chain asks for a "
     "program", KQ2_FAMILIES, PGMRUN_IN_JTAG, MASK::OPS, PGM_OP_SECURE, nullptr, secures_without_program,
     "is done by no action of the byte code that works the chain's KQ2 devices in the JTAG mode but a program's: "
     "secure it in its socket adapter", true},
    {KIND::NARROWS, "SDM devices without an internal configuration flash, from a flash image (POF)", SDM_FAMILIES,
     PGMRUN_IN_JTAG, MASK::OPS, PGM_OP_PROGRAM, flash_image_without_internal_flash, nullptr,
     "would be done by no stage of the JTAG mode: a flash image programs a device's internal configuration flash, "
     "and the part has none; its flash blocks are programmed by childN (ops=0x0 child0=0x1), the device is "
     "configured from a SOF"},
    {KIND::NARROWS, "SDM devices, from a file that lays out no flash", SDM_FAMILIES, PGMRUN_IN_JTAG, MASK::OPS,
     PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE, lays_out_no_flash, nullptr,
     "would be done by no stage of the JTAG mode: the device's blank-check and examine read the flash its file "
     "lays out, and the file lays out none (a configuration file, or a flash image without a flash block): name "
     "the flash's image"},
    {KIND::NARROWS, "the SD/MMC card behind an SDM device", SDM_FAMILIES, PGMRUN_IN_JTAG, MASK::CHILD,
     PGM_OP_ERASE | PGM_OP_BLANK_CHECK, sdm_card, nullptr,
     "would be done by no stage of the JTAG mode: the card is written and read, never erased or blank-checked "
     "(the SDM's mailbox has no command for either)"},
    {KIND::NARROWS, "devices with no partial reconfiguration", NO_REGION_FAMILIES, PGMRUN_IN_JTAG, MASK::PR_OPS,
     EVERY_BIT, nullptr, nullptr,
     "pr_file= names a region's bitstream, and the device has no partial reconfiguration: {mask} would be done by "
     "no stage"},
    {KIND::NARROWS, "devices without an SDM", {}, PGMRUN_IN_JTAG, MASK::FUSE_OPS, EVERY_BIT, without_sdm, nullptr,
     "{mask} asks for work on key and fuse files, which only an SDM device takes"},

    // What the masks leave out and a road does.
    {KIND::WIDENS, "KQ2 CPLDs, in system and in a socket adapter, the erase with a program", KQ2_FAMILIES,
     PGMRUN_IN_JTAG | PGMRUN_IN_SOCKET, MASK::OPS, PGM_OP_ERASE, nullptr, erases_with_program,
     "is done only with a program (0x1): the device erases as part of its program (the byte-code pass's program "
     "action over JTAG, the bulk erase before a program in its socket adapter); ask for ops=0x81"},
    {KIND::WIDENS, "KQ2 CPLDs over JTAG (generated byte code), the examine", KQ2_FAMILIES, PGMRUN_IN_JTAG, MASK::OPS,
     PGM_OP_EXAMINE, nullptr, nullptr, "is read back by the byte code's examine pass"},
};
// clang-format on

bool in(std::span<const unsigned> families, unsigned family)
{
    return families.empty() || std::find(families.begin(), families.end(), family) != families.end();
}

// Whether the row is about the line in the mode: its mode, family and part or file.
bool covers(const PGMRUN_ROAD_ROW& row, PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    return (row.modes & pgmrun_mode_bit(mode)) && element.get_device() &&
           in(row.families, pgme_user_family(element.get_device())) && (!row.covers || row.covers(element));
}

bool holds(const PGMRUN_ROAD_ROW& row, PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    return !row.holds || row.holds(mode, element);
}

// Whether the row refuses its bits of the line (a widening row where its condition fails).
bool refuses(const PGMRUN_ROAD_ROW& row, PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    return covers(row, mode, element) && holds(row, mode, element) == (row.kind != PGMRUN_ROAD_KIND::WIDENS);
}

std::string mask_key(const PGMRUN_ROAD_REFUSAL& refusal)
{
    switch (refusal.row->mask)
    {
    case PGMRUN_ROAD_MASK::OPS:
        return "ops";
    case PGMRUN_ROAD_MASK::CHILD:
        return "child" + std::to_string(refusal.child);
    case PGMRUN_ROAD_MASK::PR_OPS:
        return "pr_ops";
    case PGMRUN_ROAD_MASK::FUSE_OPS:
        break;
    }
    return "fuse_ops";
}

unsigned mask_of(const PGM_CHAIN_ELEMENT& element, const PGMRUN_ROAD_REFUSAL& refusal)
{
    switch (refusal.row->mask)
    {
    case PGMRUN_ROAD_MASK::OPS:
        return element.get_operation_mask();
    case PGMRUN_ROAD_MASK::CHILD:
        return element.get_child_operation_mask(refusal.child);
    case PGMRUN_ROAD_MASK::PR_OPS:
        return element.get_pr_operation_mask();
    case PGMRUN_ROAD_MASK::FUSE_OPS:
        break;
    }
    return element.get_fuse_operation_mask();
}
} // namespace

std::string pgmrun_hex_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string pgmrun_operations_text(unsigned mask)
{
    return std::string((mask & (mask - 1)) != 0 ? "operations " : "operation ") + pgmrun_operation_bits(mask);
}

std::span<const PGMRUN_ROAD_ROW> pgmrun_road_rows() { return ROWS; }

std::vector<PGMRUN_ROAD_REFUSAL> pgmrun_road_refusals(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    std::vector<PGMRUN_ROAD_REFUSAL> refusals;
    // The bits of each mask not yet refused: a bit is refused once, by the first row that refuses it.
    unsigned left_ops = element.get_operation_mask() & ~PGM_OP_IGNORED;
    unsigned left_pr = element.get_pr_operation_mask();
    unsigned left_fuse = element.get_fuse_operation_mask();
    std::vector<unsigned> left_child(element.children().size());
    for (std::size_t i = 0; i < left_child.size(); ++i)
        left_child[i] = element.get_child_operation_mask(static_cast<unsigned>(i));

    const auto take = [&refusals](const PGMRUN_ROAD_ROW& row, unsigned& left, unsigned child = 0) {
        if (const unsigned bits = left & row.bits)
        {
            refusals.push_back({&row, bits, child});
            left &= ~bits;
        }
    };
    for (const PGMRUN_ROAD_ROW& row : ROWS)
    {
        if (row.refused_beside || !refuses(row, mode, element))
            continue;
        switch (row.mask)
        {
        case PGMRUN_ROAD_MASK::OPS:
            take(row, left_ops);
            break;
        case PGMRUN_ROAD_MASK::CHILD:
            for (std::size_t i = 0; i < left_child.size(); ++i)
                take(row, left_child[i], static_cast<unsigned>(i));
            break;
        case PGMRUN_ROAD_MASK::PR_OPS:
            take(row, left_pr);
            break;
        case PGMRUN_ROAD_MASK::FUSE_OPS:
            take(row, left_fuse);
            break;
        }
    }
    return refusals;
}

unsigned pgmrun_road_widened(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    unsigned widened = 0;
    for (const PGMRUN_ROAD_ROW& row : ROWS)
        if (row.kind == PGMRUN_ROAD_KIND::WIDENS && row.mask == PGMRUN_ROAD_MASK::OPS && covers(row, mode, element) &&
            holds(row, mode, element))
            widened |= row.bits;
    return widened;
}

unsigned pgmrun_road_never_taken(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    unsigned never = 0;
    for (const PGMRUN_ROAD_ROW& row : ROWS)
        if (row.kind != PGMRUN_ROAD_KIND::WIDENS && row.mask == PGMRUN_ROAD_MASK::OPS && !row.holds &&
            covers(row, mode, element))
            never |= row.bits;
    return never;
}

std::string pgmrun_road_refusal_text(const PGM_CHAIN_ELEMENT& element, const PGMRUN_ROAD_REFUSAL& refusal)
{
    const PGMRUN_ROAD_ROW& row = *refusal.row;
    if (row.mask == PGMRUN_ROAD_MASK::OPS)
        return pgmrun_operations_text(refusal.bits) + " " + row.why;
    const std::string key = mask_key(refusal) + "=" + pgmrun_hex_text(mask_of(element, refusal));
    // A row of every bit says the mask asks for work the road has none of, where its why puts it.
    if (row.bits == EVERY_BIT)
    {
        std::string text = row.why;
        if (const std::size_t at = text.find("{mask}"); at != std::string::npos)
            text.replace(at, 6, key);
        return text;
    }
    return key + ": " + pgmrun_operations_text(refusal.bits) + " " + row.why;
}
