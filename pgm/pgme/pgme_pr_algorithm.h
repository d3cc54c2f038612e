// PGME_PR_ALGORITHM: partial reconfiguration of a running FPGA. The bitstream goes word by word
// into the device's partial-reconfiguration IP, a node of its debug hub (manufacturer 110, type
// 'q'), reached through the debug-hub client.
//
// engage builds one collecting object (collect_active_devices) and then, per collected device, a
// fresh object that runs init, program and end. The node stays locked from init to end.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"
#include "platform/debughub/debughub_api.h"

#include <cstdint>
#include <vector>

// The status word of the PR IP.
namespace pgme_pr_status
{
constexpr uint32_t CRC_ERROR = 1u << 0;
constexpr uint32_t PR_ERROR = 1u << 1;
constexpr uint32_t PR_DONE = 1u << 2;
constexpr uint32_t PR_READY = 1u << 3;
constexpr uint32_t FREEZE = 1u << 4;
constexpr uint32_t READY_FOR_PR_DATA = 1u << 5;
constexpr uint32_t JTAG_STATE_IDLE = 1u << 6;
constexpr uint32_t CRC_ERROR_REG = 1u << 10;
constexpr uint32_t PR_ERROR_REG = 1u << 11;
constexpr uint32_t PR_DONE_REG = 1u << 12;
constexpr uint32_t INTERNAL_HOST = 1u << 13;
constexpr uint32_t BITSTREAM_INCOMPATIBLE_REG = 1u << 14;
constexpr uint32_t ENHANCED_DECOMPRESSION = 1u << 15;
constexpr uint32_t FIFO_IS_EMPTY = 1u << 16;
constexpr uint32_t TRANSFER_ERROR = CRC_ERROR_REG | PR_ERROR_REG | BITSTREAM_INCOMPATIBLE_REG;

bool is_ready(uint32_t status);
bool is_idle(uint32_t status);
} // namespace pgme_pr_status

// Data words of a bitstream of `bits` bits: the bytes, one more when the bits do not fill whole
// 16-bit words, paired.
std::size_t pgme_pr_word_count(std::uint64_t bits);
// Word t of the bitstream: bytes 2t and 2t+1, little-endian; bytes past the end read as 0.
std::uint16_t pgme_pr_data_word(const std::uint8_t* bytes, std::size_t n_bytes, std::size_t t);

class PGME_PR_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain, int hardware_id);
    ~PGME_PR_ALGORITHM();

    // The positions of the PR elements not handled by the SDM whose PR operation mask is op_mask.
    int collect_active_devices(int op_mask);
    const std::vector<int>& positions() const { return m_positions; }

    bool set_active_device(int device_index, unsigned op_mask) override;
    bool init(int device_index) override;
    unsigned program(int device_index) override;
    bool end(int device_index) override;

    // Scans the words for PR_DONE instructions; true (with first at the first one's start and
    // compressed when it was the compressed form) when there are exactly two.
    static bool count_pr_done_instructions(const std::vector<uint16_t>& words, int& first, bool& compressed);
    // Posts what a final status says; true when PR_DONE went high.
    static bool check_pr_result(uint32_t status);
    static void report_hub_error(int code);

private:
    // The PR-IP node's instruction, loaded only when it is not the current one.
    bool load_node_instruction(int instruction);
    bool get_pr_status(uint32_t& status, bool wait);
    bool read_status_once(uint32_t& status);
    bool reset_pr_ip();
    // Polls the status until `bit` is set; `what` names the time-out.
    bool wait_status_bit(uint32_t bit, const char* what);
    bool wait_fifo_empty() { return wait_status_bit(pgme_pr_status::FIFO_IS_EMPTY, "Timed out waiting for fifo to be empty."); }
    bool wait_pr_done() { return wait_status_bit(pgme_pr_status::PR_DONE_REG, "Timed out waiting for PR_DONE."); }
    bool is_pr_element(const PGM_CHAIN_ELEMENT* element) const;
    bool find_pr_ip(const char* hardware_name, bool ok);
    bool open_pr_ip(unsigned position, unsigned node_index, unsigned version);
    // One device: the whole transfer and its final check.
    bool program_element(PGM_CHAIN_ELEMENT& element);
    bool send_words(const std::vector<uint16_t>& words, bool compressed_stream, int first, bool double_cycle,
                    bool& transfer_error);
    // The bitstream of the element's PR file as data words; false after posting why.
    bool read_bitstream(const PGM_CHAIN_ELEMENT& element, std::vector<uint16_t>& words);

    int m_hardware_id;
    bool m_pr_ip_found = false;
    bool m_double_cycle = false;
    std::vector<int> m_positions;
    DHUB_NODE m_node = 0;
    std::vector<DHUB_HUB> m_hubs;
    int m_current_node_instruction = 15;
    unsigned m_node_version = 0;
};
