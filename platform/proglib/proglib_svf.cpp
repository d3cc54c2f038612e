/*
 * Turns the operations of a JTAG chain into SVF text that a player can replay. The text opens with
 * comments and the global settings, then handles the plan's targets one after another: padding
 * first, then the IDCODE read and the configuration load where they apply. The file writer builds
 * on the text writer, and neither changes the object, so one instance can serve several chains.
 */
#include "platform/proglib/proglib_svf.h"

#include "platform/proglib/proglib_bits.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <fmt/format.h>


namespace
{
// Ones fill the instruction padding because all ones is the BYPASS instruction of JTAG. Each
// bypassed device then adds a single bit to a data scan, so the data padding is counted in
// devices, not in instruction bits. With two devices of 10 instruction bits each on one side, that
// side gets 20 ones for instructions and 2 zeros for data.
std::string padding_commands(const PGMIO_SCAN_PADDING& p)
{
    return fmt::format("HIR {0} TDI ({1});\nTIR {2} TDI ({3});\nHDR {4} TDI ({5});\nTDR {6} TDI ({7});\n",
                       p.header_ir_bits, pgmio_ones_hex(p.header_ir_bits), p.trailer_ir_bits, pgmio_ones_hex(p.trailer_ir_bits),
                       p.header_devices, PGM_BIT_ARRAY(p.header_devices).to_hex(), p.trailer_devices,
                       PGM_BIT_ARRAY(p.trailer_devices).to_hex());
}
}

PGMIO_SVF::PGMIO_SVF(int idle_clocks, bool compare_tdo, unsigned long tck_hz, int settle_ms, bool drive_trst)
    : m_idle_clocks(idle_clocks), m_compare_tdo(compare_tdo), m_tck_hz(tck_hz), m_settle_ms(settle_ms),
      m_drive_trst(drive_trst)
{
}

bool PGMIO_SVF::create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const std::string& header_text,
                                   std::string* text) const
{
    const PGMIO_SCAN_PLAN plan(chain);
    std::string out = pgmio_comment_lines(header_text, "! ");
    out += fmt::format("! Chain of {} device(s), {} with a TAP\n", chain.size(), plan.taps.size());
    out += fmt::format("FREQUENCY {:.2E} HZ;\n", static_cast<double>(m_tck_hz));
    out += m_drive_trst ? "TRST OFF;\n" : "TRST ABSENT;\n";
    // Every scan ends in Run-Test/Idle, so the RUNTEST clocks that follow are spent there; the
    // TAPs are reset before the first scan.
    out += "ENDIR IDLE;\nENDDR IDLE;\nSTATE RESET;\nSTATE IDLE;\n";
    const std::string idle = m_idle_clocks > 0 ? fmt::format("RUNTEST {} TCK;\n", m_idle_clocks) : std::string();

    for (const PGMIO_SCAN_TARGET& target : plan.targets())
    {
        const PGM_CHAIN_ELEMENT& element = *target.element;
        const unsigned ir = target.ir_length;
        out += fmt::format("! Device {}: {}\n", element.get_position() + 1, target.device->get_name());
        out += padding_commands(target.padding);

        // Zeros are shifted in while the IDCODE comes out. The expected value is masked as well,
        // so bits that the mask leaves out appear as 0 in both fields.
        if (target.reads_idcode)
        {
            const PGM_IDCODE id = target.device->get_jtag_info()->idcode(0);
            out += fmt::format("SIR {} TDI ({});\n", ir, element.instr(PGM_INSTR_IDCODE).to_hex());
            out += "SDR 32 TDI (00000000)";
            if (m_compare_tdo)
                out += fmt::format(" TDO ({:08X}) MASK ({:08X})", id.value & id.mask, id.mask);
            out += ";\n";
        }
        if (pgmio_can_configure_over_jtag(element))
        {
            const PGMIO_BITFIELD& data = *element.get_bitfield();
            out += fmt::format("SIR {} TDI ({});\n", ir, element.instr(PGM_INSTR_CONFIGURE).to_hex());
            out += idle;
            out += fmt::format("SDR {} TDI (\n{});\n", data.get_bit_count(),
                               pgm_bits_to_hex(data.get_base_address(), data.get_bit_count(), PGMIO_HEX_LINE_DIGITS));
            out += idle;
            // The wait is given in seconds, so it does not depend on the test clock: 250 ms
            // becomes 2.50E-01 SEC. It comes before the start-up instruction.
            if (m_settle_ms > 0)
                out += fmt::format("RUNTEST {:.2E} SEC;\n", m_settle_ms / 1000.0);
            out += fmt::format("SIR {} TDI ({});\n", ir, element.instr(PGM_INSTR_STARTUP).to_hex());
            out += idle;
        }
        else if ((element.get_operation_mask() & ~PGM_OP_EXAMINE) != 0)
        {
            out += "! The other operations of this device are not written in this format\n";
        }
    }
    // Padding stays in force in an SVF player until it is replaced, so it is cleared for whatever
    // is played next.
    out += "HIR 0;\nTIR 0;\nHDR 0;\nTDR 0;\nSTATE IDLE;\n";
    *text = std::move(out);
    return true;
}

bool PGMIO_SVF::create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& header_text,
                                   const FIO_PATH& path) const
{
    // A missing chain and an empty one give the same file-write message, and the path is left
    // untouched.
    if (chain == nullptr || chain->empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, path.text());
        return false;
    }
    std::string text;
    return create_output_text(*chain, header_text, &text) && pgmio_write_text_file(path, text);
}
