#pragma once
// The simulated SDM FPGA on a JTAG chain (model kind "sdm"): a TAP whose mailbox instructions reach
// the SDM mailbox, with the QSPI flashes, SD/MMC card and state behind it.
//
// The mailbox instructions and their registers are those of sim_sdm_tap in sim_sdm_codes.h
// (IDCODE 0x006 and BYPASS beside them).
//
// Description-file options: qspiN_id / qspiN_size (N = 0..3) put a flash with that JEDEC identifier
// (manufacturer in bits 0..7) and byte size on chip select N; without any, chip select 0 has an 8 MB
// flash 0x0017BA20. qspi0_size=0 leaves chip select 0 empty.
//
// A configured design may add a TAP in front of the SDM's own (design options in
// sim_sdm_state.h). The design takes over when the host releases the SDM with a Test-Logic-Reset:
// the device then adds or removes the design's TAP as that drive call returns (SIM_CHAIN::defer), so
// a scan, which starts with a reset, sees the chain as the design left it.

#include "platform/sim/sdm/sim_sdm_mailbox.h"
#include "platform/sim/sim_chain.h"

#include <deque>
#include <vector>

class SIM_SDM_DEVICE : public SIM_TAP_DEVICE {
public:
    explicit SIM_SDM_DEVICE(const SIM_DEVICE_DESCRIPTION& description);

    SIM_SDM_STATE& state() { return m_state; }
    SIM_SDM_MAILBOX& mailbox() { return m_mailbox; }

    // True while the chain does not match the configured design's TAPs.
    bool tap_change_pending() const { return m_state.extra_tap.present != m_tap_on_chain; }

    // Flashes, fuses, keys, PUF data and programmed certificates for good; the configured design
    // (and a TAP it adds), the volatile key and certificate while powered.
    void visit_state(SIM_STATE_VISITOR& state) override;
    void state_restored() override;
    std::string description_fault() const override { return m_fault; }

protected:
    void on_reset() override;

private:
    // Adds or removes the design's TAP in front of this device; false when this device is not on
    // the chain.
    bool apply_tap_change(SIM_CHAIN& chain);
    // The PUF data (puf=HEX) and attestation certificates (certN=HEX) the description gives.
    void take_security_data();
    void take_header(const SIM_BITS& bits);
    void take_arguments(const SIM_BITS& bits);
    void run(std::vector<uint32_t> command);
    void drop_response();
    void fit_read_register();
    SIM_BITS status_bits() const;
    SIM_BITS response_bits() const;

    SIM_SDM_STATE m_state;
    SIM_SDM_MAILBOX m_mailbox{m_state};
    SIM_REGISTER m_header;
    SIM_REGISTER m_args;
    SIM_REGISTER m_status;
    SIM_REGISTER m_read;
    std::vector<uint32_t> m_command;
    std::deque<std::vector<uint32_t>> m_responses;
    bool m_tap_on_chain = false;
    std::string m_fault;
};
