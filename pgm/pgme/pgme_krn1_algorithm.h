// PGME_KRN1_ALGORITHM: the first-generation KRN1 configuration device in a socket adapter. It
// shifts no JTAG instruction: every device operation is a one-letter cable parameter, and the
// cable carries out the device protocol. The data, the signature to expect and the device's values
// come from the PCF tree of the first chain element (the device in the socket).
//
// Identification reads the signature words and picks the first candidate description whose id
// words match; its parameter record (and pin timing) is used until the run ends, when the record
// the element had before is put back. The chain lock taken by request_hardware and that record are
// given back on every path: the end, a failed stage, and the close of a failed run.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class PGME_SOCKET_ADAPTER;

class PGME_KRN1_ALGORITHM final : public PGME_ALGORITHM
{
public:
    PGME_KRN1_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain);
    ~PGME_KRN1_ALGORITHM() = default;

    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    int reconfigure() override { return 0; }
    bool erase(int) override { return false; }
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned verify(int device_index) override;
    unsigned exam(int device_index) override;
    unsigned secure(int) override { return 0; }
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;
    bool request_hardware() override;
    bool release_hardware() override;
    // A failed run: the record back and the hardware released (there are no opened devices).
    bool close_devices(bool all) override;
    bool set_active_device(int device_index, unsigned op_mask) override;
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    bool finish();
    void restore_pcf_parameters();

    // A one-element chain of a new "KRN2" element with the element's operations, its second PCF
    // entry in use; the chain owns its element.
    struct KRN2_CHAIN
    {
        std::unique_ptr<PGM_CHAIN_ELEMENT> element;
        std::vector<PGM_CHAIN_ELEMENT*> chain;
    };
    std::unique_ptr<KRN2_CHAIN> create_krn2_chain();
    // Whether a KRN2 answers in the socket (a quiet KRN2 algorithm over that chain).
    bool probe_krn2();

    bool match_silicon_id(const std::vector<std::uint32_t>& words);
    bool read_blocks(unsigned group);
    unsigned count_differences(bool use_request_mask) const;
    bool clear_first_block_bit();
    void restore_first_block_bit();
    void force_descriptor_bits(bool file);

private:
    // The element's tree in use; null without an element or past its entries.
    PGMIO_PCF_FILE_INFO* current_tree();
    const PGMIO_PCF_FILE_INFO* current_tree() const;
    std::uint32_t record_flags() const;
    // Progress back to 0, the stage's flags and its message.
    void begin_stage(int device_index, unsigned op_mask);
    void report_block(std::size_t block, std::size_t n_blocks);
    // "H" and the pin-timing group: true when both succeeded.
    bool set_timing(PGME_SOCKET_ADAPTER& adapter, unsigned long value, unsigned group);
    int set(const char* name, unsigned long value);
    int set_words(const char* name, const std::vector<std::uint32_t>& words);
    int get(const char* name, unsigned long& value);
    // Reads `count` words of the last request ("e") into `words`.
    bool read_words(std::vector<std::uint32_t>& words, std::size_t count);
    // A failed stage: the record back and the hardware released.
    unsigned fail_stage();

    PGME_ALG_OP_MASK m_device_flags;
    PGM_CHAIN_ELEMENT* m_element;
    std::optional<PGMIO_PCF_RECORD> m_saved_pcf_parameters;
    bool m_hardware_held = false;
};
