// The simulated SDM's certificate store and the owner fuses a key program blows.
#include "platform/sim/sdm/sim_sdm_commands.h"

namespace sim_sdm_commands {

namespace {
constexpr uint32_t OWNER_BANK = 1;
} // namespace

// A certificate (compact or HPS debug) kept as sent: bit 0 of the first word makes it volatile (it
// replaces the one volatile certificate), else it joins the programmed ones.
SIM_SDM_REPLY certificate_program(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const size_t n_bytes = args[1];
    if ((n_bytes + 3) / 4 != args.size() - 2 || n_bytes == 0)
        return fail(sim_mbox::INVALID_LENGTH);
    std::vector<uint8_t> certificate = sim_mbox::unpack_bytes(args.data() + 2, args.size() - 2, n_bytes);
    if (args[0] & 0x1)
        s.volatile_certificate = std::move(certificate);
    else if (s.programmed_certificates.size() == SIM_SDM_PROGRAMMED_MOST)
        return fail(sim_mbox::NOT_ALLOWED);
    else
        s.programmed_certificates.push_back(std::move(certificate));
    return ok();
}

// Fuses only blow: the key's first bytes are ORed into the owner bank, as many as it holds.
void blow_owner_fuses(SIM_SDM_STATE& s, const std::vector<uint8_t>& key)
{
    const auto bank = s.fuse_banks.find(OWNER_BANK);
    if (bank == s.fuse_banks.end())
        return;
    for (size_t i = 0; i < key.size() && i / 4 < bank->second.size(); ++i)
        bank->second[i / 4] |= uint32_t(key[i]) << (8 * (i % 4));
}

} // namespace sim_sdm_commands
