/*
 * Builds the program for a chain in memory, as text or as assembled byte code, and writes it out.
 * For text, one pass over the scan plan's targets adds each device's share to four growing
 * strings: notes, data, the IDCODE procedure and the configure procedure. They are joined only at
 * the end, because one device contributes to several sections at once. Byte code goes through a
 * listing and the assembler instead.
 */
#include "platform/proglib/proglib_jam.h"

#include "platform/proglib/proglib_bits.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jbc_assembler.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <fmt/format.h>

namespace
{
constexpr unsigned k_idle_cycles = 16;

// Padding statements; a count of 0 needs no data.
std::string padding_statements(const PGMIO_SCAN_PADDING& p)
{
    // Ones in the instruction registers of the other devices select BYPASS, where each puts a
    // single bit in the data path. That is why data padding is counted in devices and instruction
    // padding in bits: two devices ahead give "PREDR 2, $0;".
    const auto ir = [](const char* name, unsigned bits) {
        return bits == 0 ? fmt::format("\t{} 0;\n", name) : fmt::format("\t{} {}, ${};\n", name, bits, pgmio_ones_hex(bits));
    };
    const auto dr = [](const char* name, unsigned bits) {
        return bits == 0 ? fmt::format("\t{} 0;\n", name) : fmt::format("\t{} {}, $0;\n", name, bits);
    };
    // PRE is shifted first (the devices nearer TDO), POST last.
    return ir("PREIR", p.header_ir_bits) + ir("POSTIR", p.trailer_ir_bits) + dr("PREDR", p.header_devices) +
           dr("POSTDR", p.trailer_devices);
}
}

bool PGMIO_JAM::create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string* text) const
{
    // The hidden TAPs go into the plan so that the padding of each target counts them too.
    const PGMIO_SCAN_PLAN plan(chain, m_hidden);
    std::string notes = "NOTE \"CREATOR\" \"Programmer chain writer\";\n";
    // IDCODE_OK starts at 1 and is only ever cleared, so one mismatch on any device fails the
    // check for the whole chain.
    std::string data = "DATA DEVICE_DATA;\nBOOLEAN IDCODE_DATA[32];\nBOOLEAN IDCODE_OK = 1;\n";
    std::string idcode_proc = "PROCEDURE DO_READ_IDCODE USES DEVICE_DATA;\nINTEGER I;\n";
    // The IDCODE check runs first, and the program exits on a mismatch before any configuration
    // data is shifted.
    std::string configure_proc = "PROCEDURE DO_CONFIGURE USES DEVICE_DATA, DO_READ_IDCODE;\n\tCALL DO_READ_IDCODE;\n"
                                 "\tIF (!IDCODE_OK) THEN EXIT 1;\n";
    bool any_configuration = false;

    for (const PGMIO_SCAN_TARGET& target : plan.targets())
    {
        const PGM_CHAIN_ELEMENT& element = *target.element;
        const unsigned ir = target.ir_length;
        // Numbers start at 1 and go into the variable names, which keeps each device's data apart:
        // position 0 owns EXPECTED_ID_1, ID_MASK_1 and CONFIG_DATA_1.
        const unsigned number = element.get_position() + 1;
        const std::string padding = padding_statements(target.padding);
        notes += fmt::format("NOTE \"DEVICE_{}\" \"{}\";\n", number, target.device->get_name());

        if (target.reads_idcode)
        {
            // Bits outside the mask are cleared here and skipped by the compare loop. A value of
            // 12345678 with mask 0FFFFFFF is written as 02345678, and the top four bits read from
            // the device do not matter.
            const PGM_IDCODE id = target.device->get_jtag_info()->idcode(0);
            data += fmt::format("BOOLEAN EXPECTED_ID_{0}[32] = ${1:08X};\nBOOLEAN ID_MASK_{0}[32] = ${2:08X};\n",
                                number, id.value & id.mask, id.mask);
            // Padding settings hold until the next ones replace them, so each device must set its
            // own before its scans, here and again in the configure procedure.
            idcode_proc += padding;
            idcode_proc += fmt::format("\tIRSCAN {}, ${};\n", ir, element.instr(PGM_INSTR_IDCODE).to_hex());
            idcode_proc += "\tDRSCAN 32, $00000000, CAPTURE IDCODE_DATA[31..0];\n";
            idcode_proc += fmt::format("\tFOR I = 0 TO 31;\n\t\tIF (ID_MASK_{0}[I] && (IDCODE_DATA[I] != "
                                       "EXPECTED_ID_{0}[I])) THEN IDCODE_OK = 0;\n\tNEXT I;\n",
                                       number);
        }
        if (pgmio_can_configure_over_jtag(element))
        {
            const PGMIO_BITFIELD& bits = *element.get_bitfield();
            any_configuration = true;
            data += fmt::format("BOOLEAN CONFIG_DATA_{}[{}] = $\n{};\n", number, bits.get_bit_count(),
                                pgm_bits_to_hex(bits.get_base_address(), bits.get_bit_count(), PGMIO_HEX_LINE_DIGITS));
            // The order matters: the configure instruction selects the register that takes the
            // data, the data follows, and the startup instruction comes last. Each scan is
            // followed by idle cycles.
            configure_proc += padding;
            configure_proc += fmt::format("\tIRSCAN {}, ${};\n\tWAIT {} CYCLES;\n", ir,
                                          element.instr(PGM_INSTR_CONFIGURE).to_hex(), k_idle_cycles);
            // The range runs down to bit 0, so 1000 bits give "DRSCAN 1000,
            // CONFIG_DATA_1[999..0];".
            configure_proc += fmt::format("\tDRSCAN {0}, CONFIG_DATA_{1}[{2}..0];\n\tWAIT {3} CYCLES;\n",
                                          bits.get_bit_count(), number, bits.get_bit_count() - 1, k_idle_cycles);
            configure_proc += fmt::format("\tIRSCAN {}, ${};\n\tWAIT {} CYCLES;\n", ir,
                                          element.instr(PGM_INSTR_STARTUP).to_hex(), k_idle_cycles);
        }
    }
    data += "ENDDATA;\n";
    idcode_proc += "ENDPROC;\n";
    configure_proc += "ENDPROC;\n";

    // STAPL wants the notes first, then the actions, then the data and procedures. Without a
    // configurable device both the CONFIGURE action and its procedure are left out, as neither may
    // appear alone.
    std::string out = notes;
    out += "ACTION READ_IDCODE = DO_READ_IDCODE;\n";
    if (any_configuration)
        out += "ACTION CONFIGURE = DO_CONFIGURE;\n";
    out += data + idcode_proc;
    if (any_configuration)
        out += configure_proc;
    *text = std::move(out);
    return true;
}

bool PGMIO_JAM::create_output_content(const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool byte_code,
                                      const std::string& name, std::string* content) const
{
    if (chain.empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, name);
        return false;
    }
    if (!byte_code)
        return create_output_text(chain, content);
    // The assembler runs only if the listing could be made. Content is not touched until both have
    // succeeded.
    std::string listing;
    std::vector<unsigned char> file;
    std::string fault;
    if (!byte_code_listing(chain, &listing) || !pgmio_jbc::assemble(listing, &file, &fault))
    {
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, name);
        return false;
    }
    // The string serves as a byte buffer here: assigning by iterators keeps zero bytes that a C
    // string would end at.
    content->assign(file.begin(), file.end());
    return true;
}

// The steps short-circuit: a null chain returns false without a message, and the file is written
// only once its whole content has been built, so a refused chain leaves the path alone.
bool PGMIO_JAM::create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, bool byte_code) const
{
    std::string text;
    return chain != nullptr && create_output_content(*chain, byte_code, path.text(), &text) &&
           pgmio_write_text_file(path, text);
}
