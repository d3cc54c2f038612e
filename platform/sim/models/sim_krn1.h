// Simulated KRN1 configuration device in a socket adapter. It has no JTAG port: the cable carries
// out its protocol, so the programmer reaches it only through one-letter cable parameters, which
// the adapter passes on while it is switched on.
//
//   "F" 0             start: the device leaves whatever it was doing
//   "m" (cmd, addr)   one signature word: cmd 0x0900 gives character addr of the silicon ID,
//                     0x0901 the revision byte; each in the low byte, 0xA5 in the high byte
//   "H" value         programming value; a block programs only under the silicon's own value
//   "I" n             n blocks follow ("o" with words, "K" 255 for a block without)
//   "o" (W, header, W words)   one block's data; the header must be the silicon's block header
//   "J" n             programs uploaded block n at word n * W (bits only go from 1 to 0);
//   "f"               1 when the last "J" left the block holding its data, else 0
//   "G" n, "n" (start, W, W request words)   reads W words from the start address, each ANDed
//                     with its request word
//   "e"               the next word of the last "m" or "n" request; nothing past the last
// Words are 16 bits, 0xFFFF when blank.
//
// In the hardware description file a socket_device line follows the adapter line:
//   socket_device krn1 name=krn1c4 candidate=1 silicon_id=KRN1C4X revision=3
// candidate picks the silicon among the device's known ones (default 0); silicon_id (up to eight
// characters, blank-padded) and revision make it answer as an unknown silicon; fail_program=1 makes
// every block it programs keep its cells as they were ("f" answers 0). The device is programmed once
// (bits only go from 1 to 0): it has no erase to fail.
#pragma once

#include "platform/devdb/devdb_krn1.h"
#include "platform/sim/sim_world.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SIM_KRN1_DEVICE : public SIM_PARAMETER_TARGET
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    SIM_KRN1_DEVICE(std::string name, const DEV_KRN1_RECORD& record, unsigned candidate);
    static std::unique_ptr<SIM_KRN1_DEVICE> from_options(const std::map<std::string, std::string>& options,
                                                         std::string& fault);

    void on_parameter(const std::string& name, unsigned long value) override;
    void on_byte_parameter(const std::string& name, const std::vector<unsigned char>& bytes) override;
    bool read_parameter(const std::string& name, unsigned long& value) override;
    std::string describe() const override;

    // The memory as words, and as bytes, low byte of each word first (the programming file's order).
    std::vector<std::uint16_t> memory() const;
    std::vector<std::uint8_t> memory_bytes() const;
    void set_silicon_id(const std::string& text, std::uint8_t revision);
    unsigned blocks_programmed() const { return m_programmed; }
    unsigned starts() const { return m_starts; }

private:
    struct UPLOAD
    {
        std::uint32_t header = 0;
        std::vector<std::uint16_t> words;
    };

    std::uint16_t signature_word(std::uint32_t command, std::uint32_t address) const;
    std::uint16_t word(std::size_t address) const;
    bool program_block(unsigned long block);

    std::string m_name;
    const DEV_KRN1_RECORD& m_record;
    unsigned m_candidate;
    char m_silicon_id[8];
    std::uint8_t m_revision;
    bool m_custom_id = false;
    std::size_t m_memory_bytes;
    // Bytes as memory_bytes() gives them; empty, every word blank, until a block is first programmed:
    // most runs only look at the device, and a blank memory is hundreds of kilobytes to fill.
    std::vector<std::uint8_t> m_memory;
    bool m_started = false;
    unsigned long m_program_value = 0;
    std::vector<UPLOAD> m_uploads;
    std::vector<bool> m_uploaded;
    std::vector<std::uint16_t> m_answer;
    std::size_t m_next_answer = 0;
    unsigned long m_result = 0;
    unsigned m_programmed = 0;
    unsigned m_starts = 0;
    bool m_fail_program = false;  // a block programmed keeps its cells as they were
};
