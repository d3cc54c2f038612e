// Simulated devices on a JTAG chain: the device-model interface and the small parts models are
// built from.
//
// A device model is a SIM_TAP_DEVICE: an IEEE 1149.1 TAP with an instruction register, an IDCODE (or
// none), BYPASS, and a data register per instruction. The chain (sim_chain.h) owns the one TAP state
// machine of the cable and tells every device what happens: reset, capture, shift, update, clocks in
// Run-Test/Idle (a data-register capture or update only where a register other than BYPASS is
// selected, idle clocks only to a model that overrides on_idle, and only while idle_clocks_matter
// says they do). A model only says which register each instruction selects and what its registers
// do; the parts below cover most registers:
//
//   SIM_REGISTER          a fixed-length register; Capture-DR loads a value, Update-DR hands the
//                         shifted value over (callbacks, or the last value written by default)
//   SIM_STATUS_REGISTER   a register that captures ready/busy bits; busy for a time on the platform
//                         clock, or for ever (fault injection)
//   SIM_STREAM_REGISTER   a one-bit register that hands over every bit shifted through it (a
//                         configuration data port: bitstreams of any length in one scan)
//   SIM_MEMORY_ARRAY      a memory that keeps what was written (flash: erased to 0xFF, programming
//                         clears bits, blocks can be made to fail)
//
// A model is written like this:
//
//   class MY_DEVICE : public SIM_TAP_DEVICE
//   {
//   public:
//       explicit MY_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
//       {
//           add_register(0x00C, std::make_unique<SIM_STREAM_REGISTER>(
//                                   [this](const SIM_BITS& bits) { m_received.append(bits); }));
//           add_register(0x00D, m_status);   // shared part, owned by the model
//       }
//   protected:
//       void on_instruction(uint32_t instruction) override { ... }   // after Update-IR
//       void on_idle(unsigned long clocks) override { ... }          // Run-Test/Idle clocks
//   private:
//       SIM_STATUS_REGISTER m_status{8, 0, 1};
//       SIM_BITS m_received;
//   };
//   static SIM_MODEL_REGISTRAR s_my_device("my_device", sim_make_model<MY_DEVICE>);   // sim_world.h
//
// Hot path: a shift hands every register the whole run of bits at once (SIM_BITS in, SIM_BITS out),
// so long scans move words; single bits are only seen by models that choose to look at them.
#pragma once

#include "platform/sim/sim_bits.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- Registers ---------------------------------------------------------------------------------

// A data register as the TAP sees it while an instruction selects it.
class SIM_DATA_REGISTER
{
public:
    virtual ~SIM_DATA_REGISTER() = default;
    // Capture-DR.
    virtual void capture() {}
    // Shift-DR: in.size() bits enter at the TDI end, as many leave at the TDO end into out (out has
    // in.size() bits on entry). A register of length L hands out its L bits first, then the input
    // delayed by L.
    virtual void shift(const SIM_BITS& in, SIM_BITS& out) = 0;
    // Update-DR.
    virtual void update() {}
    // A register that moves every bit of a shift as a plain delay line of its bits (bit 0 nearest
    // TDO), whatever else it does with them, returns those bits here: the chain then moves a long run
    // through it and its neighbours at once, each register copying only the bits that stay in it.
    // Null (the default): the chain calls shift(). The answer holds from a Capture-DR to the next
    // capture (the pieces of one long scan ask once).
    virtual SIM_BITS* delay_line() { return nullptr; }
    // A delay line that looks at the bits entering it says so; the chain then hands them to
    // entering(), in order, in one or more pieces.
    virtual bool watches_entering() const { return false; }
    virtual void entering(const SIM_BITS_VIEW& bits) { (void)bits; }
    // A delay line that needs to know how many bits a scan moves through it, not which, says so; the
    // chain then tells shifted() the length of each run it moves through, a call whatever the run's
    // length or where the bits lie.
    virtual bool counts_shifts() const { return false; }
    virtual void shifted(std::size_t count) { (void)count; }
};

// The delay line shared by the fixed-length registers: shifts a run through `bits` (bit 0 nearest TDO).
// Runs or registers longer than a word, and empty ones:
void sim_shift_through_runs(SIM_BITS& bits, const SIM_BITS& in, SIM_BITS& out);
// The usual scan and register fit a word each: a few shifts and masks in place, inline.
inline void sim_shift_through(SIM_BITS& bits, const SIM_BITS& in, SIM_BITS& out)
{
    const std::size_t length = bits.size();
    const std::size_t count = in.size();
    if (count == 0 || length == 0 || count > 64 || length > 64) {
        sim_shift_through_runs(bits, in, out);
        return;
    }
    const uint64_t held = bits.words()[0] & sim_low_bits(length);
    const uint64_t entering = in.words()[0] & sim_low_bits(count);
    if (count == length) {
        // A scan as long as the register (the usual one): the held bits out, the new ones in.
        out.words()[0] = (out.words()[0] & ~sim_low_bits(count)) | held;
        bits.words()[0] = entering;
        return;
    }
    const uint64_t leaving = length == 64 ? held : held | entering << length;
    const uint64_t out_mask = sim_low_bits(count);
    out.words()[0] = (out.words()[0] & ~out_mask) | (leaving & out_mask);
    const uint64_t kept = count == 64 ? 0 : held >> count;
    const uint64_t next = count >= length ? entering >> (count - length) : kept | entering << (length - count);
    bits.words()[0] = next & sim_low_bits(length);
}

// The one-bit BYPASS register (captures 0).
class SIM_BYPASS_REGISTER : public SIM_DATA_REGISTER
{
public:
    SIM_BYPASS_REGISTER() = default;
    SIM_BYPASS_REGISTER(const SIM_BYPASS_REGISTER&) = delete;
    SIM_BYPASS_REGISTER& operator=(const SIM_BYPASS_REGISTER&) = delete;

    void capture() override { set_bit(false); }
    void shift(const SIM_BITS& in, SIM_BITS& out) override;
    // The bit held: the chain moves a run through registers side by side as one delay line.
    bool bit() const { return (*m_word >> m_index) & 1; }
    void set_bit(bool bit) { *m_word = (*m_word & ~(uint64_t(1) << m_index)) | uint64_t(bit) << m_index; }
    // Where the bit is kept, its value moving along: a chain keeps the bits of its devices side by
    // side, so that devices in BYPASS next to each other hold one line of bits; a device on no chain
    // keeps its own.
    void keep_bit_at(uint64_t* word, unsigned index)
    {
        const bool held = bit();
        m_word = word;
        m_index = index;
        set_bit(held);
    }
    void keep_bit_here() { keep_bit_at(&m_own, 0); }

private:
    uint64_t m_own = 0;
    uint64_t* m_word = &m_own;
    unsigned m_index = 0;
};

// A register of fixed length. By default it captures the value last updated (a read/write register);
// the callbacks change what it captures and what an update does.
class SIM_REGISTER : public SIM_DATA_REGISTER
{
public:
    using CAPTURE = std::function<SIM_BITS()>;
    using UPDATE = std::function<void(const SIM_BITS&)>;

    explicit SIM_REGISTER(unsigned length, CAPTURE on_capture = {}, UPDATE on_update = {});

    unsigned length() const { return m_length; }
    // The length takes effect at the next Capture-DR.
    void set_length(unsigned length) { m_length = length; }
    // The value last updated (or set).
    const SIM_BITS& value() const { return m_value; }
    void set_value(const SIM_BITS& value) { m_value = value; }
    void set_value(uint64_t value) { m_value = SIM_BITS::from_value(value, m_length); }
    // How many Update-DR the register has seen.
    unsigned long updates() const { return m_updates; }

    void capture() override;
    void shift(const SIM_BITS& in, SIM_BITS& out) override { sim_shift_through(m_shift, in, out); }
    void update() override;
    SIM_BITS* delay_line() override { return &m_shift; }

private:
    unsigned m_length;
    CAPTURE m_on_capture;
    UPDATE m_on_update;
    SIM_BITS m_value;
    SIM_BITS m_shift;
    unsigned long m_updates = 0;
};

// A register that captures status bits: ready while not busy, busy while a job runs. Busy lasts until
// a time on the platform clock (set_busy_for_us) or for ever (set_stuck_busy, fault injection). Extra
// bits (set_flag) are captured as they are; an update passes the shifted value to on_update.
class SIM_STATUS_REGISTER : public SIM_DATA_REGISTER
{
public:
    // ready_bit / busy_bit: the captured bit that shows ready / busy, or -1 for none.
    SIM_STATUS_REGISTER(unsigned length, int ready_bit, int busy_bit);

    void set_busy_for_us(unsigned long long microseconds);
    void set_stuck_busy(bool stuck) { m_stuck_busy = stuck; }
    bool is_busy() const;
    void set_flag(unsigned bit, bool value) { m_flags.set(bit, value); }
    SIM_BITS captured_value() const;
    SIM_REGISTER::UPDATE on_update;

    // Whether the last Capture-DR showed busy: a model accepts the data of a scan only when the
    // status it captured said ready.
    bool captured_busy() const { return m_captured_busy; }

    void capture() override;
    void shift(const SIM_BITS& in, SIM_BITS& out) override { sim_shift_through(m_shift, in, out); }
    void update() override;
    SIM_BITS* delay_line() override { return &m_shift; }

private:
    bool m_captured_busy = false;
    unsigned m_length;
    int m_ready_bit;
    int m_busy_bit;
    unsigned long long m_busy_until_us = 0;
    bool m_stuck_busy = false;
    SIM_BITS m_flags;
    SIM_BITS m_shift;
};

// A one-bit register that hands every run of bits shifted through it to a sink, so a configuration
// bitstream of any length goes through in one scan (the sink may get a run in several pieces). It
// captures capture_bit.
class SIM_STREAM_REGISTER : public SIM_DATA_REGISTER
{
public:
    using SINK = std::function<void(const SIM_BITS_VIEW&)>;
    explicit SIM_STREAM_REGISTER(SINK sink, bool capture_bit = false) : m_sink(std::move(sink)), m_capture_bit(capture_bit) {}

    void capture() override { m_bit = SIM_BITS::from_value(m_capture_bit, 1); }
    void shift(const SIM_BITS& in, SIM_BITS& out) override;
    SIM_BITS* delay_line() override { return &m_bit; }
    bool watches_entering() const override { return static_cast<bool>(m_sink); }
    void entering(const SIM_BITS_VIEW& bits) override;

private:
    SINK m_sink;
    bool m_capture_bit;
    SIM_BITS m_bit{1};
};

// A memory that keeps what was written. Flash semantics: erase sets a block to the erased value,
// program clears bits (AND); a failing block refuses erase and program.
class SIM_MEMORY_ARRAY
{
public:
    SIM_MEMORY_ARRAY(std::size_t size, std::size_t block_size, unsigned char erased_value = 0xFF);

    std::size_t size() const { return m_data.size(); }
    std::size_t block_size() const { return m_block_size; }
    const unsigned char* data() const { return m_data.data(); }
    // The bytes themselves (a state restored from a file).
    unsigned char* data() { return m_data.data(); }

    bool erase_all();
    bool erase_block(std::size_t block);
    // Flash programming (AND); false when the range is outside or touches a failing block.
    bool program(std::size_t address, const unsigned char* bytes, std::size_t count);
    // Plain write (RAM-like), false when the range is outside.
    bool write(std::size_t address, const unsigned char* bytes, std::size_t count);
    // Bytes outside the array read as the erased value.
    void read(std::size_t address, unsigned char* bytes, std::size_t count) const;
    bool is_blank(std::size_t address, std::size_t count) const;
    bool is_blank() const { return is_blank(0, size()); }
    void set_block_failing(std::size_t block, bool failing);
    unsigned char erased_value() const { return m_erased; }

private:
    bool range_ok(std::size_t address, std::size_t count) const;
    bool touches_failing(std::size_t address, std::size_t count) const;

    std::vector<unsigned char> m_data;
    std::size_t m_block_size;
    unsigned char m_erased;
    std::vector<bool> m_failing;
};

// ---- Devices -----------------------------------------------------------------------------------

class SIM_CHAIN;
class SIM_DEBUG_HUB;
class SIM_STATE_VISITOR;

// How a world names and builds one device (a line of the hardware description file).
// Numbers of the simulator's descriptions: decimal, or hexadecimal after 0x; nothing else (no sign,
// no octal, no trailing text) and nothing beyond 64 bits.
bool sim_parse_number(const std::string& text, unsigned long long& value);
// Bytes as hex digits, two per byte ("00a5FF"); false for anything else, an empty text too.
bool sim_parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes);
// A list of groups of numbers, "4,9" or "3:0:17:2,5:1:0:0": each group of `group` numbers apart by
// ':', the groups apart by ','. False for anything else.
bool sim_parse_number_groups(const std::string& text, std::size_t group, std::vector<std::vector<unsigned long long>>& groups);

// The instruction-register lengths a simulated TAP can have (at least two bits: IEEE 1149.1 has the
// register capture 01): a length outside them is refused where it is read (a description line, a
// design's word, a saved state).
constexpr unsigned SIM_TAP_IR_LEAST = 2;
constexpr unsigned SIM_TAP_IR_MOST = 32;

struct SIM_DEVICE_DESCRIPTION
{
    std::string kind;                              // model kind ("generic", "noid", "dummy", ...)
    std::string name;                              // part name the JTAG server reports
    uint32_t idcode = 0;                           // 0: the device has no IDCODE register
    unsigned ir_length = 10;
    uint32_t idcode_instruction = 0x059;           // as the device database has it; ignored without an IDCODE
    std::map<std::string, std::string> options;    // model-specific keys of the description line
};

// One TAP on the chain. The chain calls the tap_* operations; models override the on_* hooks and
// add registers. Unknown instructions select BYPASS; Test-Logic-Reset selects IDCODE (BYPASS for a
// device without one).
class SIM_TAP_DEVICE
{
public:
    explicit SIM_TAP_DEVICE(const SIM_DEVICE_DESCRIPTION& description);
    virtual ~SIM_TAP_DEVICE() = default;
    SIM_TAP_DEVICE(const SIM_TAP_DEVICE&) = delete;
    SIM_TAP_DEVICE& operator=(const SIM_TAP_DEVICE&) = delete;

    const SIM_DEVICE_DESCRIPTION& description() const { return m_description; }
    const std::string& name() const { return m_description.name; }
    unsigned ir_length() const { return m_description.ir_length; }
    uint32_t idcode() const { return m_description.idcode; }
    uint32_t bypass_instruction() const;
    // The chain the device is on, null while it is on none.
    SIM_CHAIN* chain() const { return m_chain; }
    // The instruction in effect (after the last Update-IR or reset).
    uint32_t instruction() const { return m_instruction; }
    // An option of the device's description line, or the fallback.
    std::string option(const std::string& key, const std::string& fallback = "") const;
    // A number option (decimal or 0x hexadecimal); the fallback when absent or not such a number.
    unsigned long long option_number(const std::string& key, unsigned long long fallback) const;
    // The debug hub the device's design carries, or null (models/sim_debug_hub.h).
    virtual SIM_DEBUG_HUB* debug_hub() { return nullptr; }
    // What the device keeps from one process to the next (sim_state.h); the nodes of its debug hub
    // keep their own.
    virtual void visit_state(SIM_STATE_VISITOR& state) { (void)state; }
    // After a saved state was restored into the device: what follows from it.
    virtual void state_restored() {}
    // What is wrong with the device's description ("" when nothing): the hardware description file
    // refuses the line.
    virtual std::string description_fault() const { return ""; }

    // The register an instruction selects; the owning form keeps it with the device, the other form
    // uses a part the model owns (one part may serve several instructions).
    SIM_DATA_REGISTER& add_register(uint32_t instruction, std::unique_ptr<SIM_DATA_REGISTER> reg);
    void add_register(uint32_t instruction, SIM_DATA_REGISTER& reg);

    // Called by the chain.
    void tap_reset();
    void tap_capture_ir();
    void tap_update_ir();
    // The chain tells a data-register capture and update only to the devices that hear them
    // (hears_dr_scans): it clears the BYPASS bits of the others, and counts the scans, itself.
    void tap_capture_dr() { m_selected->capture(); }
    // False once the device has stopped answering: the description's "stops_answering=N" lets it
    // answer N data-register scans of its chain.
    bool answering() const { return m_answers_for == 0 || m_dr_scans < m_answers_for; }
    void tap_shift_dr(const SIM_BITS& in, SIM_BITS& out) { m_selected->shift(in, out); }
    void tap_update_dr() { m_selected->update(); }
    // Only to the devices that hear idle clocks (hears_idle).
    void tap_idle(unsigned long clocks) { on_idle(clocks); }
    // The chain lists again which devices hear scans and idle clocks: a model calls it when
    // idle_clocks_matter changes other than at an Update-IR or a reset.
    void listening_changed() const;

protected:
    // After Test-Logic-Reset (not for the reset state a device starts in).
    virtual void on_reset() {}
    // After Update-IR, with the new instruction in effect.
    virtual void on_instruction(uint32_t instruction) {}
    // TCK cycles spent in Run-Test/Idle. An override does not call this one: it marks the model as
    // one that ignores them, so that its chain no longer tells it of the clocks every scan brings.
    virtual void on_idle(unsigned long clocks);
    // Whether idle clocks can change the model now (its chain tells them only then): every scan
    // brings some, and most models count them only under an instruction or while a job runs.
    virtual bool idle_clocks_matter() const { return true; }
    // What Capture-IR loads (IEEE 1149.1: bit 0 is 1, bit 1 is 0).
    virtual uint32_t ir_capture_value() const { return 1; }
    // Whether the model's instruction register is a plain one: Capture-IR loads the usual value
    // (ir_capture_value is not overridden) and an Update-IR that loads BYPASS where BYPASS is in
    // effect changes nothing in the model (on_instruction ignores BYPASS). The chain tells such a
    // device only the Update-IRs that may change it, so that a scan of one device of a long chain
    // costs what it costs on a short one. A model says so where it is so, for good.
    virtual bool plain_instruction_register() const { return false; }

private:
    friend class SIM_CHAIN;
    void select(uint32_t instruction);
    // Whether the instruction in effect selects BYPASS (the chain's delay lines).
    bool bypassed() const { return m_selected == &m_bypass; }
    // Whether a data-register capture or update changes more than the BYPASS bit.
    bool hears_dr_scans() const { return !bypassed(); }
    bool counts_dr_scans() const { return m_answers_for != 0; }
    bool hears_idle() const { return !m_idle_ignored && idle_clocks_matter(); }
    // After an Update-IR or a reset: the chain lists the devices again if this one now hears idle
    // clocks where it did not, or the other way round.
    void check_idle_listening() const
    {
        if (hears_idle() != m_idle_listed)
            listening_changed();
    }

    // The instruction register's shifted bits (bit 0 nearest TDO). A chain keeps those of its
    // devices side by side, so that its instruction path is one delay line of bits; a device on no
    // chain keeps its own.
    uint32_t ir_bits() const { return sim_field_bits(m_ir_words, m_ir_at, m_description.ir_length); }
    void set_ir_bits(uint32_t value) { sim_set_field_bits(m_ir_words, m_ir_at, m_description.ir_length, value); }
    void keep_ir_at(uint64_t* words, std::size_t at)
    {
        const uint32_t held = ir_bits();
        m_ir_words = words;
        m_ir_at = at;
        set_ir_bits(held);
    }
    void keep_ir_here() { keep_ir_at(&m_ir_own, 0); }

    SIM_DEVICE_DESCRIPTION m_description;
    SIM_CHAIN* m_chain = nullptr;
    uint32_t m_instruction = 0;
    SIM_DATA_REGISTER* m_selected = nullptr;
    uint64_t m_ir_own = 0;
    uint64_t* m_ir_words = &m_ir_own;
    std::size_t m_ir_at = 0;
    SIM_BYPASS_REGISTER m_bypass;
    std::unique_ptr<SIM_REGISTER> m_idcode_register;
    std::map<uint32_t, SIM_DATA_REGISTER*> m_registers;
    std::vector<std::unique_ptr<SIM_DATA_REGISTER>> m_owned;
    unsigned long long m_dr_scans = 0;
    unsigned long long m_answers_for = 0;
    bool m_idle_ignored = false;
    bool m_idle_listed = false; // among its chain's idle listeners when last listed
};
