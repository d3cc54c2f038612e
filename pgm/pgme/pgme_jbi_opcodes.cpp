// The byte-code player's instruction set: one handler per opcode and the table that names them.
//
// Stack notation in the meanings: "a b" are the two values under the top, b on top; an
// instruction pops what it names (top first) and pushes its result. Operands (k, v, s, a ...)
// follow the opcode in the code: v a symbol, s a string-table offset, a a code offset, k a
// literal. A format 1 file names an array slice [index, index + count) by its index and count; a
// format 2 file names it by its two indices (see SLICE below). Boolean values are bits, integer
// values 32-bit two's complement with wrapping arithmetic.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi_machine.h"
#include "platform/proglib/proglib_bits.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace
{
using SYMBOL = PGME_JBI_SYMBOL;
using M = PGME_JBI_MACHINE;

// Narrows a 64-bit result by keeping its low 32 bits, so ADD, SUB and MULT wrap instead of running
// into signed overflow: 2147483647 + 1 is computed as 2147483648 and comes back as -2147483648.
std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Operands are unsigned, so a code word such as 0xFFFFFFFF fails this single comparison as well.
// The handlers call it before they cast a state to int or store it.
bool valid_state(std::uint32_t state) { return state < JBI_TAP_STATE_COUNT; }

// The low count bits of a 32-bit value as four little-endian bytes.
void value_bits(std::int32_t value, unsigned char* bytes)
{
    // Shifting the unsigned form gives the same bytes on any host: 0x1234 becomes 34 12 00 00, so
    // bit 0 of the value is bit 0 of the first byte. bits_value is the inverse.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(value) >> (8 * i));
}

// Rebuilds a value from four bytes, lowest byte first, as value_bits lays them out. scan_value
// uses it to turn captured bits back into a stack value.
std::int32_t bits_value(const unsigned char* bytes)
{
    // Collected unsigned, because shifting a byte into bit 31 of a signed integer is best avoided;
    // the sign appears in the final cast.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(bytes[i]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

// ---- Array slices ----
// A format 2 file names a slice as the source writes it, A[left..right]: the left index pushed
// first, the right one on top. The right index is the slice's first bit; a right index above the
// left one reverses the slice, its bits then taken from the highest index down.
struct SLICE
{
    // Held as 64-bit signed so that a negative index from the stack reaches slice_ok as it is and
    // is refused there.
    std::int64_t first = 0; // lowest index
    // Format 1 takes this straight from the stack, so it may be zero or negative until slice_ok
    // has passed it. pop_indices yields at least 1.
    std::int64_t count = 0;
    // The slice still covers [first, first + count); the flag changes the order of the bits, not
    // the range. This is why head() cuts a reversed slice at its low end: first 2, count 5 and n 3
    // give first 4, count 3, the three highest indices.
    bool reversed = false;

    // The slice's first n bits, in its own order.
    SLICE head(std::int64_t n) const { return {reversed ? first + count - n : first, n, reversed}; }
};

// Decides how many values a slice takes. The pops column of the table counts format 1 operands, so
// handlers that need more in format 2 (COPY, REVA, CMPA, DSC, ISC) check the depth again
// themselves.
bool names_slices_by_indices(const M& m) { return m.header.format == 2; }

// Needs two values on the stack. A[7..0] gives first 0, count 8, not reversed; A[2..6] gives first
// 2, count 5, reversed. Equal indices give one bit, not reversed.
SLICE pop_indices(M& m)
{
    // Widened to 64 bits so that the difference plus one cannot overflow, even for indices at the
    // two ends of the 32-bit range.
    const std::int64_t right = m.pop();
    const std::int64_t left = m.pop();
    return right > left ? SLICE{left, right - left + 1, true} : SLICE{right, left - right + 1, false};
}

// The one slice an instruction names: format 1 gives its index and count, the count on top or under
// the index as the instruction has it; format 2 its two indices.
SLICE pop_slice(M& m, bool count_on_top)
{
    // Either format takes two values here, so a pops entry written for format 1 also covers format
    // 2 for instructions that name one slice.
    if (names_slices_by_indices(m))
        return pop_indices(m);
    // Reads the pair as if the index were on top, then swaps the fields when the count was. No
    // range check happens here: each caller must pass the result through slice_ok before using it.
    SLICE slice;
    slice.first = m.pop();
    slice.count = m.pop();
    if (count_on_top)
        std::swap(slice.first, slice.count);
    return slice;
}

// Zeroed scratch space, rounded up to whole bytes: 9 bits take 2 bytes. Returns null when memory
// runs out, and is not charged to the run's array budget. The count must already be known not to
// be negative.
std::unique_ptr<unsigned char[]> bit_area(std::int64_t count)
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[(std::size_t(count) + 7) / 8]());
}

// A slice's bits in its own order: the array itself, or a reversed copy of the slice.
class ORDERED_BITS
{
public:
    // A slice in index order is not copied: the object points into the array and keeps the slice's
    // bit offset. The array's storage must therefore stay in place while the object is in use.
    ORDERED_BITS(const unsigned char* bits, const SLICE& slice) : m_bits(bits), m_start(std::uint64_t(slice.first))
    {
        // m_bits and m_start already describe the slice as it stands, so nothing has to be
        // allocated.
        if (!slice.reversed)
            return;
        // A reversed slice is copied with its highest index first, so that readers can walk
        // upwards from bit 0. The slice must have passed slice_ok, since both the allocation and
        // the copy trust its range.
        m_copy = bit_area(slice.count);
        if (m_copy)
            pgm_bits_reverse_copy(m_copy.get(), 0, bits, std::size_t(slice.first), std::size_t(slice.count));
        // When the allocation failed this stores null, which is how the failure reaches operator
        // bool.
        m_bits = m_copy.get();
        m_start = 0;
    }
    // False after a failed copy, but also for an array that has no bits at all. amble_array, which
    // accepts empty slices, has to tell the two apart.
    explicit operator bool() const { return m_bits != nullptr; }
    const unsigned char* bits() const { return m_bits; }
    // Bit offset of the slice's first bit within bits(): the lowest index for a borrowed array, 0
    // for a reversed copy.
    std::uint64_t start() const { return m_start; }

private:
    // Empty for a slice in index order; otherwise it owns the memory m_bits points to.
    std::unique_ptr<unsigned char[]> m_copy;
    const unsigned char* m_bits;
    std::uint64_t m_start;
};

// The low n bits of value in the opposite order.
std::uint32_t reversed_low_bits(std::uint32_t value, std::int64_t n)
{
    // Bit i moves to bit n - 1 - i and bits from n upwards are dropped: value 6 (110) with n = 3
    // gives 3 (011). n must be at most 32, which the callers check first.
    std::uint32_t reversed = 0;
    for (std::int64_t i = 0; i < n; ++i)
        if ((value >> i) & 1u)
            reversed |= 1u << (n - 1 - i);
    return reversed;
}

// ---- Arithmetic and logic: a b -> a op b ----
template <typename OP>
int binary(M& m, OP op)
{
    // The right operand is on top, so it is popped first. The result then overwrites the left
    // operand, which leaves the stack one value shorter and needs no overflow check.
    const std::int32_t b = m.pop();
    m.top() = op(m.top(), b);
    return JBIC_SUCCESS;
}

int op_nop(M&, const std::uint32_t*) { return JBIC_SUCCESS; }
// Reads the top without a depth check, relying on the one value its table row demands; push
// refuses a full stack.
int op_dup(M& m, const std::uint32_t*) { return m.push(m.top()); }
int op_swp(M& m, const std::uint32_t*)
{
    // Indexes two values down without a check of its own. The table row demands two values, and
    // op_bch0, which calls this directly, tests the depth itself.
    std::swap(m.stack[m.depth - 1], m.stack[m.depth - 2]);
    return JBIC_SUCCESS;
}
// The lambda takes 64-bit arguments, so the sum is exact before wrap cuts it to 32 bits. SUB and
// MULT work the same way.
int op_add(M& m, const std::uint32_t*) { return binary(m, [](std::int64_t a, std::int64_t b) { return wrap(a + b); }); }
int op_sub(M& m, const std::uint32_t*) { return binary(m, [](std::int64_t a, std::int64_t b) { return wrap(a - b); }); }
int op_mult(M& m, const std::uint32_t*) { return binary(m, [](std::int64_t a, std::int64_t b) { return wrap(a * b); }); }
int op_div(M& m, const std::uint32_t*)
{
    // Divides in 64 bits, because -2147483648 / -1 is 2147483648, which 32-bit division cannot
    // represent.
    const std::int64_t b = m.pop();
    const std::int64_t a = m.top();
    if (b == 0)
        return JBIC_DIVIDE_BY_ZERO;
    // That one pair of operands is the sole way to exceed the range; any other quotient fits.
    // Division truncates towards zero, so -7 / 2 gives -3.
    if (a / b > INT32_MAX)
        return JBIC_INTEGER_OVERFLOW;
    m.top() = static_cast<std::int32_t>(a / b);
    return JBIC_SUCCESS;
}
int op_mod(M& m, const std::uint32_t*)
{
    // A 64-bit divisor makes the remainder of -2147483648 by -1 a plain 0 instead of an
    // overflowing 32-bit operation.
    const std::int64_t b = m.pop();
    if (b == 0)
        return JBIC_DIVIDE_BY_ZERO;
    // The remainder takes the sign of the dividend: -7 by 2 gives -1, and 7 by -2 gives 1.
    m.top() = static_cast<std::int32_t>(m.top() % b);
    return JBIC_SUCCESS;
}
int op_shl(M& m, const std::uint32_t*)
{
    // Shift counts outside 0..31 are undefined in C++, so they are answered explicitly with 0. The
    // shift is done unsigned, which lets bits move into and past the sign bit.
    return binary(m, [](std::int32_t a, std::int32_t b) {
        return b >= 0 && b < 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << b) : 0;
    });
}
int op_shr(M& m, const std::uint32_t*)
{
    // A count outside 0..31, negative ones included, gives what a complete shift would leave, the
    // sign alone: -8 yields -1 and 8 yields 0.
    return binary(m, [](std::int32_t a, std::int32_t b) { return b >= 0 && b < 32 ? a >> b : (a < 0 ? -1 : 0); });
}
int op_not(M& m, const std::uint32_t*)
{
    // Logical, unlike INV: 5 becomes 0 here, while INV turns 5 into -6.
    m.top() = m.top() == 0 ? 1 : 0;
    return JBIC_SUCCESS;
}
int op_and(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a & b; }); }
int op_or(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a | b; }); }
int op_xor(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a ^ b; }); }
int op_inv(M& m, const std::uint32_t*)
{
    m.top() = ~m.top();
    return JBIC_SUCCESS;
}
int op_gt(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a > b ? 1 : 0; }); }
int op_lt(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a < b ? 1 : 0; }); }
int op_equ(M& m, const std::uint32_t*) { return binary(m, [](std::int32_t a, std::int32_t b) { return a == b ? 1 : 0; }); }
int op_abs(M& m, const std::uint32_t*)
{
    // Negated in 64 bits and wrapped, so -2147483648 stays -2147483648: its absolute value has no
    // 32-bit form.
    m.top() = m.top() < 0 ? wrap(-std::int64_t(m.top())) : m.top();
    return JBIC_SUCCESS;
}
int op_cmps(M& m, const std::uint32_t*)
{
    // Three values are popped and the fourth, the count, is read in place so that the result can
    // overwrite it.
    const std::int32_t a = m.pop();
    const std::int32_t b = m.pop();
    const auto mask = static_cast<std::uint32_t>(m.pop());
    const std::int32_t count = m.top();
    // Must come before the mask is built: a count of 0 would shift a 32-bit value by 32, which is
    // undefined.
    if (count < 1 || count > 32)
        return JBIC_BOUNDS_ERROR;
    // Keeps the low count bits of the mask. With count 4 the constant becomes 0xF, so 0x1A and
    // 0x2A compare equal under a mask of all ones, their difference lying in bits 4 and 5.
    const std::uint32_t used = mask & (0xFFFFFFFFu >> (32 - count));
    m.top() = ((static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b)) & used) == 0 ? 1 : 0;
    return JBIC_SUCCESS;
}

// ---- Stack ----
int op_psh0(M& m, const std::uint32_t*) { return m.push(0); }
int op_pshl(M& m, const std::uint32_t* args) { return m.push(static_cast<std::int32_t>(args[0])); }
int op_popt(M& m, const std::uint32_t*)
{
    m.pop();
    return JBIC_SUCCESS;
}
int op_swpn(M& m, const std::uint32_t* args)
{
    // Reaching k values below the top takes k + 1 values, and the table cannot state that since k
    // is an operand. With depth 3, k = 2 reaches the bottom value and k = 3 is refused; an empty
    // stack refuses any k.
    if (args[0] >= std::uint32_t(m.depth))
        return JBIC_STACK_OVERFLOW;
    std::swap(m.top(), m.stack[m.depth - 1 - int(args[0])]);
    return JBIC_SUCCESS;
}
int op_dupn(M& m, const std::uint32_t* args)
{
    // The same reach test as in SWPN. k = 0 passes on a non-empty stack and acts as DUP.
    if (args[0] >= std::uint32_t(m.depth))
        return JBIC_STACK_OVERFLOW;
    return m.push(m.stack[m.depth - 1 - int(args[0])]);
}
// The shuffle the compiler puts ahead of array copies, as the sequence of stack operations it
// stands for.
int op_bch0(M& m, const std::uint32_t*)
{
    // Pairs a handler with its one operand, so the sequence runs through the same code as the
    // single instructions.
    struct STEP
    {
        PGME_JBI_HANDLER run;
        std::uint32_t arg;
    };
    // The three DUPN steps leave the stack three values deeper. DUPN 8 needs nine values, and the
    // steps before it do not change the depth, so the sequence succeeds from a depth of nine
    // upwards, as long as there is room for three more.
    static constexpr STEP STEPS[] = {{op_swp, 0},  {op_swpn, 7}, {op_swp, 0},  {op_swpn, 6}, {op_dupn, 8},
                                     {op_swpn, 2}, {op_swp, 0},  {op_dupn, 6}, {op_dupn, 6}};
    for (const STEP& step : STEPS)
    {
        // The table row for BCH0 demands no values, and SWP does not check the depth itself. SWPN
        // and DUPN do.
        if (step.run == op_swp && !m.has(2))
            return JBIC_STACK_OVERFLOW;
        // Stops at the first failing step; the swaps already made stay in effect.
        if (const int status = step.run(m, &step.arg); status != JBIC_SUCCESS)
            return status;
    }
    return JBIC_SUCCESS;
}

// ---- Variables and arrays ----
int op_pshv(M& m, const std::uint32_t* args)
{
    // symbol() returns null for an unknown number and for an array alike, so a scalar instruction
    // cannot read an array's symbol.
    const SYMBOL* s = m.symbol(args[0], SYMBOL::SCALAR);
    return s ? m.push(s->value) : JBIC_BOUNDS_ERROR;
}
int op_popv(M& m, const std::uint32_t* args)
{
    SYMBOL* s = m.symbol(args[0], SYMBOL::SCALAR);
    // Tested before the pop, so a refused instruction leaves the stack as it was.
    if (!s)
        return JBIC_BOUNDS_ERROR;
    s->value = m.pop();
    return JBIC_SUCCESS;
}
// Used where both kinds of array are accepted; m.symbol() insists on one given kind. Returns null
// for a scalar or a number beyond the symbol list.
SYMBOL* array_symbol(M& m, std::uint32_t id)
{
    if (id >= m.symbols.size() || m.symbols[id].kind == SYMBOL::SCALAR)
        return nullptr;
    return &m.symbols[id];
}
int op_pope(M& m, const std::uint32_t* args)
{
    // The index lies on top of the value. Both are popped before the checks, so a refused store
    // has still consumed them.
    const std::int32_t index = m.pop();
    const std::int32_t value = m.pop();
    SYMBOL* s = array_symbol(m, args[0]);
    // slice_ok with a count of 1 is the element test: it refuses a negative index as well as one
    // equal to the size.
    if (!s || !M::slice_ok(index, 1, s->size))
        return JBIC_BOUNDS_ERROR;
    if (s->kind == SYMBOL::INTEGERS)
    {
        m.integers_of(*s)[index] = value;
        return JBIC_SUCCESS;
    }
    // The first write to an array still in the file moves it to memory of its own, which can fail
    // on the run's budget. It comes after the range check, so a bad index costs no allocation.
    unsigned char* bits = m.writable_bits(*s);
    if (!bits)
        return JBIC_OUT_OF_MEMORY;
    // Any non-zero value stores a 1; taking the low bit instead would turn a value of 2 into 0.
    pgm_bits_store(bits, std::size_t(index), value != 0 ? 1 : 0, 1);
    return JBIC_SUCCESS;
}
int op_pshe(M& m, const std::uint32_t* args)
{
    SYMBOL* s = array_symbol(m, args[0]);
    // Read in place, because the element replaces the index and the depth stays the same.
    const std::int32_t index = m.top();
    if (!s || !M::slice_ok(index, 1, s->size))
        return JBIC_BOUNDS_ERROR;
    // Reading leaves the array where it is: bits_of takes the owned area if there is one and the
    // file's data otherwise.
    m.top() = s->kind == SYMBOL::INTEGERS ? m.integers_of(*s)[index]
                                          : static_cast<std::int32_t>(pgm_bits_load(m.bits_of(*s), std::size_t(index), 1));
    return JBIC_SUCCESS;
}
// Format 1: value index count (count on top).
int op_popa(M& m, const std::uint32_t* args)
{
    // The slice lies above the value in both formats, so it has to be taken off first.
    const SLICE slice = pop_slice(m, true);
    auto value = static_cast<std::uint32_t>(m.pop());
    SYMBOL* s = m.symbol(args[0], SYMBOL::BOOLEANS);
    // One stack value holds 32 bits, hence the upper limit; slice_ok supplies the lower limit of
    // 1. Later steps cast the count to unsigned and rely on both.
    if (!s || slice.count > 32 || !M::slice_ok(slice.first, slice.count, s->size))
        return JBIC_BOUNDS_ERROR;
    unsigned char* bits = m.writable_bits(*s);
    if (!bits)
        return JBIC_OUT_OF_MEMORY;
    // Bit 0 of the value belongs to the slice's first bit, which in a reversed slice is the
    // highest index. For A[0..3] and the value 1, the bits become 1000 and index 3 is set.
    if (slice.reversed)
        value = reversed_low_bits(value, slice.count);
    pgm_bits_store(bits, std::size_t(slice.first), value, unsigned(slice.count));
    return JBIC_SUCCESS;
}
// Format 1: count index (index on top).
int op_psha(M& m, const std::uint32_t* args)
{
    // In format 1 the index is on top here, the other way round from POPA.
    const SLICE slice = pop_slice(m, false);
    const SYMBOL* s = m.symbol(args[0], SYMBOL::BOOLEANS);
    if (!s || slice.count > 32 || !M::slice_ok(slice.first, slice.count, s->size))
        return JBIC_BOUNDS_ERROR;
    auto value = static_cast<std::uint32_t>(pgm_bits_load(m.bits_of(*s), std::size_t(slice.first), unsigned(slice.count)));
    // The same turn as in POPA. Turning twice restores the order, so a value stored by POPA comes
    // back unchanged when PSHA reads the same slice.
    if (slice.reversed)
        value = reversed_low_bits(value, slice.count);
    return m.push(static_cast<std::int32_t>(value));
}
int op_dyna(M& m, const std::uint32_t* args)
{
    const std::int32_t size = m.pop();
    SYMBOL* s = array_symbol(m, args[0]);
    if (!s || size < 0)
        return JBIC_BOUNDS_ERROR;
    // Storage is replaced only when the array grows. Shrinking just lowers the size and keeps the
    // area, so a later growth past that lower size allocates again.
    if (std::uint64_t(size) > s->size)
    {
        // 0 stands for Booleans, which are packed eight to a byte.
        const std::uint64_t element_bytes = s->kind == SYMBOL::INTEGERS ? 4 : 0;
        // For a size of 100, integers need 400 bytes and Booleans 13.
        const std::uint64_t bytes = element_bytes ? 4 * std::uint64_t(size) : (std::uint64_t(size) + 7) / 8;
        const std::uint64_t old_bytes = element_bytes ? 4 * s->size : (s->size + 7) / 8;
        // The area comes zeroed, so added integers start at 0. Each growth is charged to the run's
        // budget in full, and the bytes of the area it replaces are not credited back.
        PGME_JBI_AREA area = m.allocate(bytes);
        if (!area)
            return JBIC_OUT_OF_MEMORY;
        // Boolean data may still be in the file, so bits_of picks the place to copy from; integers
        // are read from the symbol's own area.
        const unsigned char* old = s->kind == SYMBOL::INTEGERS ? s->area.get() : m.bits_of(*s);
        if (old != nullptr && old_bytes > 0)
            std::copy(old, old + old_bytes, area.get());
        // Releases the previous area, which is why the contents are copied first. From here on
        // bits_of prefers this area to the file's data.
        s->area = std::move(area);
        s->attribute |= 0x80;
    }
    s->size = std::uint64_t(size);
    return JBIC_SUCCESS;
}
// COPY and REVA. Format 1: source index, dest index, count (count on top). Format 2: the
// destination's indices, then the source's on top; the shorter slice's length is copied, and a
// reversed slice takes one of its own length, since it is copied end to end.
int copy_slice(M& m, const std::uint32_t* args, bool reverse)
{
    std::int64_t count = 0, from = 0, to = 0;
    if (names_slices_by_indices(m))
    {
        // The table row asks for three values, enough for format 1; two slices named by indices
        // take four.
        if (!m.has(4))
            return JBIC_STACK_OVERFLOW;
        // The source's indices are on top, so they come off first.
        const SLICE source = pop_indices(m);
        const SLICE destination = pop_indices(m);
        // Cutting a reversed slice to a shorter length would have to choose an end. Two slices in
        // index order may differ: 8 bits into 5 copies 5, starting at each slice's lowest index.
        if ((source.reversed || destination.reversed) && source.count != destination.count)
            return JBIC_BOUNDS_ERROR;
        count = std::min(source.count, destination.count);
        from = source.first;
        to = destination.first;
        // One reversed slice flips the direction and two cancel out. COPY from A[0..7] to B[7..0]
        // therefore reverses the bits, while REVA between the same slices copies them straight.
        reverse = reverse != (source.reversed != destination.reversed);
    }
    else
    {
        // Values taken as they are: a negative count or index is caught by slice_ok below, before
        // anything is allocated.
        count = m.pop();
        to = m.pop();
        from = m.pop();
    }
    SYMBOL* destination = m.symbol(args[0], SYMBOL::BOOLEANS);
    const SYMBOL* source = m.symbol(args[1], SYMBOL::BOOLEANS);
    // The minimum of 0 lets an empty copy through. Its indices must still lie within the arrays,
    // or exactly at their end.
    if (!destination || !source || !M::slice_ok(to, count, destination->size, 0) ||
        !M::slice_ok(from, count, source->size, 0))
        return JBIC_BOUNDS_ERROR;
    if (count == 0)
        return JBIC_SUCCESS;
    // The source goes through a copy of its own: the two slices may overlap.
    std::unique_ptr<unsigned char[]> copy = bit_area(count);
    // If the destination is still in the file this gives it an area of its own. The bits_of call
    // below comes afterwards, so when both operands name the same array it reads from that area.
    unsigned char* bits = m.writable_bits(*destination);
    if (!copy || !bits)
        return JBIC_OUT_OF_MEMORY;
    // The scratch copy is complete before the first destination bit is written. Otherwise moving
    // bits 0..7 to 4..11 of one array could read bits already overwritten.
    pgm_bits_copy(copy.get(), 0, m.bits_of(*source), std::size_t(from), std::size_t(count));
    if (reverse)
        pgm_bits_reverse_copy(bits, std::size_t(to), copy.get(), 0, std::size_t(count));
    else
        pgm_bits_copy(bits, std::size_t(to), copy.get(), 0, std::size_t(count));
    return JBIC_SUCCESS;
}
int op_copy(M& m, const std::uint32_t* args) { return copy_slice(m, args, false); }
int op_reva(M& m, const std::uint32_t* args) { return copy_slice(m, args, true); }
// Format 1: count, mask index, b index, a index (a's on top). Format 2: the mask's, b's and a's
// indices (a's on top); the shortest of the three slices' lengths is compared.
int op_cmpa(M& m, const std::uint32_t* args)
{
    // One slice for each array. Both branches leave them with the same count, which the comparison
    // loop below relies on.
    SLICE sa, sb, sm;
    if (names_slices_by_indices(m))
    {
        // The table row guarantees four values; three slices named by indices take six.
        if (!m.has(6))
            return JBIC_STACK_OVERFLOW;
        sa = pop_indices(m);
        sb = pop_indices(m);
        sm = pop_indices(m);
        // Lengths 8, 5 and 8 compare 5 bits. head() keeps each slice's own leading bits, so a
        // reversed one keeps its highest indices.
        const std::int64_t count = std::min({sa.count, sb.count, sm.count});
        sa = sa.head(count);
        sb = sb.head(count);
        sm = sm.head(count);
    }
    else
    {
        sa.first = m.pop();
        sb.first = m.pop();
        sm.first = m.pop();
        // Format 1 gives one count for all three slices, below the three indices.
        sa.count = sb.count = sm.count = m.pop();
    }
    const SYMBOL* a = m.symbol(args[0], SYMBOL::BOOLEANS);
    const SYMBOL* b = m.symbol(args[1], SYMBOL::BOOLEANS);
    const SYMBOL* mask = m.symbol(args[2], SYMBOL::BOOLEANS);
    // The default minimum count of 1 applies, so an empty or negative comparison is refused rather
    // than reported as equal.
    if (!a || !b || !mask || !M::slice_ok(sa.first, sa.count, a->size) || !M::slice_ok(sb.first, sb.count, b->size) ||
        !M::slice_ok(sm.first, sm.count, mask->size))
        return JBIC_BOUNDS_ERROR;
    // Each array is put into its own slice order, so the loop can compare position by position
    // even when some slices are reversed and others are not.
    const ORDERED_BITS bits_a(m.bits_of(*a), sa), bits_b(m.bits_of(*b), sb), care_bits(m.bits_of(*mask), sm);
    if (!bits_a || !bits_b || !care_bits)
        return JBIC_OUT_OF_MEMORY;
    const std::int64_t count = sa.count;
    bool equal = true;
    // Works through up to 64 bits a round and stops at the first round with a difference that
    // counts.
    for (std::int64_t done = 0; done < count && equal; done += 64)
    {
        // The last round may be shorter: 100 bits are compared as 64 and then 36, which keeps the
        // reads inside the slices.
        const unsigned n = count - done < 64 ? unsigned(count - done) : 64;
        // A 0 in the mask makes that position irrelevant; an all-zero mask thus makes any two
        // slices equal.
        const std::uint64_t care = pgm_bits_load(care_bits.bits(), std::size_t(care_bits.start() + done), n);
        equal = ((pgm_bits_load(bits_a.bits(), std::size_t(bits_a.start() + done), n) ^
                  pgm_bits_load(bits_b.bits(), std::size_t(bits_b.start() + done), n)) & care) == 0;
    }
    return m.push(equal ? 1 : 0);
}

// ---- Control ----
int op_jmp(M& m, const std::uint32_t* args) { return m.jump(args[0]); }
// The condition is consumed whether or not the jump is taken.
int op_jmpz(M& m, const std::uint32_t* args) { return m.pop() == 0 ? m.jump(args[0]) : JBIC_SUCCESS; }
int op_call(M& m, const std::uint32_t* args)
{
    // The return address goes on the same stack as the operands, so the called code must have it
    // back on top when it reaches RET. It is pushed before the jump, because jump overwrites pc.
    if (const int status = m.push(static_cast<std::int32_t>(m.return_offset())); status != JBIC_SUCCESS)
        return status;
    return m.jump(args[0]);
}
int op_ret(M& m, const std::uint32_t*)
{
    // In format 2 an empty stack means that no CALL is pending, so RET moves on to the action's
    // next procedure. In format 1 it is an error.
    if (m.depth == 0)
        return m.header.format == 2 ? pgme_jbi_next_procedure(m) : JBIC_STACK_OVERFLOW;
    // The address is an ordinary stack value that the program could have changed; jump checks it
    // against the code section again.
    return m.jump(static_cast<std::uint32_t>(m.pop()));
}
int op_next(M& m, const std::uint32_t* args)
{
    SYMBOL* iterator = m.symbol(args[0], SYMBOL::SCALAR);
    if (!iterator)
        return JBIC_BOUNDS_ERROR;
    // The three loop values are read without popping, since they must still be there when NEXT is
    // reached again.
    const std::int32_t step = m.stack[m.depth - 1];
    const std::int32_t end = m.stack[m.depth - 2];
    const std::int32_t loop_top = m.stack[m.depth - 3];
    // The test looks at the value before the step is added. Running from 1 to 3 by 1, NEXT jumps
    // back with 2 and then 3, and ends the loop when it finds 3. A step of 0 is tested like a
    // positive one.
    const bool finished = step < 0 ? iterator->value <= end : iterator->value >= end;
    if (finished)
    {
        // Leaving the loop drops its top address, end and step in one go; execution continues
        // after NEXT.
        m.depth -= 3;
        return JBIC_SUCCESS;
    }
    iterator->value = wrap(std::int64_t(iterator->value) + step);
    return m.jump(static_cast<std::uint32_t>(loop_top));
}
int op_exit(M& m, const std::uint32_t*)
{
    // Format 2 renumbers the exit codes of format 1 programs it was compiled from.
    static constexpr int FORMAT_2_CODES[][2] = {{4, 8},   {6, 2},   {7, 3},   {9, 5},   {10, 4},
                                                {11, 6},  {12, 9},  {14, 10}, {15, 10}, {18, 12},
                                                {19, 13}, {20, 14}, {21, 15}, {22, 16}};
    // Codes without a row below pass through unchanged, such as 0 and 1. In format 2 a code is
    // translated once: 10 becomes 4 and is not then taken for the 4 of the first row.
    m.exit_code = m.pop();
    if (m.header.format == 2)
        for (const auto& row : FORMAT_2_CODES)
            if (m.exit_code == row[0])
            {
                m.exit_code = row[1];
                break;
            }
    // Marks the run as finished; the handler itself still reports success, and the program's own
    // result is in exit_code.
    m.done = true;
    return JBIC_SUCCESS;
}

// ---- PRINT ----
void append_char(M& m, int c)
{
    // Reduces the code to one byte. A 0 would end the line early as a C string, so it is replaced
    // by 127, as are codes above 127.
    const int low = c & 0xFF;
    // Characters beyond the line's capacity are dropped without an error. The buffer has one byte
    // more than this limit, which leaves room for a terminator.
    if (m.print_length < M::PRINT_LINE)
        m.print_line[m.print_length++] = static_cast<char>(low == 0 || low > 127 ? 127 : low);
}
void append_text(M& m, const char* text)
{
    for (; *text != '\0'; ++text)
        append_char(m, static_cast<unsigned char>(*text));
}
int op_pint(M& m, const std::uint32_t*)
{
    // Exactly enough for the longest value: -2147483648 is 11 characters, plus the terminator.
    char digits[12];
    PGMIO_JBI_JTAG::jbi_ltoa(digits, m.pop());
    append_text(m, digits);
    return JBIC_SUCCESS;
}
int op_pchr(M& m, const std::uint32_t*)
{
    append_char(m, m.pop());
    return JBIC_SUCCESS;
}
int op_pstr(M& m, const std::uint32_t* args)
{
    const char* text = m.string_at(args[0]);
    // A string offset that the string table does not accept ends the run with a bounds error
    // before anything is appended.
    if (!text)
        return JBIC_BOUNDS_ERROR;
    append_text(m, text);
    return JBIC_SUCCESS;
}
int op_prnt(M& m, const std::uint32_t*)
{
    pgme_jbi_post_print_line(m);
    return JBIC_SUCCESS;
}

// ---- EXPORT ----
int op_expt(M& m, const std::uint32_t* args)
{
    const char* key = m.string_at(args[0]);
    // Popped ahead of the key check, so the value is consumed on each path.
    const std::int32_t value = m.pop();
    if (!key)
        return JBIC_BOUNDS_ERROR;
    if (PGMIO_JBI_JTAG::jbi_stricmp(key, "SET_NCS") == 0)
    {
        // Drives the pin at once; what the buffer holds is not sent first.
        unsigned long readback = 0;
        // The pin's own bit is passed for any non-zero value and 0 otherwise, so a value of 2 acts
        // like 1. A failed call ends the instruction with a hardware error.
        if (hwl_direct_pin_control(m.buffer.m_open, HWL_PIN_NCS, value != 0 ? 0ul + HWL_PIN_NCS : 0ul, &readback) != HWL_OK)
            return JBIC_HARDWARE_ERROR;
        return JBIC_SUCCESS;
    }
    // The finished line is passed as an argument to "%s", so a percent sign in the key is printed
    // as it stands and not read as a format.
    const std::string line = "Export: key = \"" + std::string(key) + "\", value = " + std::to_string(value) + "\n";
    pgme_debug_print(2, "%s", line.c_str());
    return JBIC_SUCCESS;
}
int op_expv(M& m, const std::uint32_t* args)
{
    // Here the symbol number comes from the stack and not from the code, so it can be negative and
    // is tested before the cast to unsigned.
    const std::int32_t id = m.pop();
    const std::int32_t first = m.pop();
    const std::int32_t second = m.pop();
    const char* key = m.string_at(args[0]);
    const SYMBOL* s = id >= 0 ? m.symbol(static_cast<std::uint32_t>(id), SYMBOL::BOOLEANS) : nullptr;
    // The callback reads the bits between the two indices: both must lie inside the array.
    const auto inside = [s](std::int32_t index) { return index >= 0 && std::uint64_t(index) < s->size; };
    // The test of s has to come before the calls to inside, which read the array's size through
    // it. The two indices may be in either order.
    if (!key || !s || !inside(first) || !inside(second))
        return JBIC_BOUNDS_ERROR;
    // Without a callback the export is checked and then skipped, and the instruction still
    // succeeds.
    if (m.buffer.m_export_callback)
        m.buffer.m_export_callback(key, m.bits_of(*s), first, second, m.receiver);
    return JBIC_SUCCESS;
}

// ---- TAP states, preambles and postambles ----
int op_state(M& m, const std::uint32_t* args)
{
    // Serves both SINT and ST. The 0 asks for no extra clock cycles in the state, in contrast to
    // op_wait, which passes its cycle count there.
    return valid_state(args[0]) ? m.buffer.goto_state(int(args[0]), 0) : JBIC_BOUNDS_ERROR;
}
int op_irstop(M& m, const std::uint32_t* args)
{
    if (!valid_state(args[0]))
        return JBIC_BOUNDS_ERROR;
    // Only recorded here; no TAP movement takes place in this instruction.
    m.buffer.m_ir_end_state = int(args[0]);
    return JBIC_SUCCESS;
}
int op_drstop(M& m, const std::uint32_t* args)
{
    if (!valid_state(args[0]))
        return JBIC_BOUNDS_ERROR;
    m.buffer.m_dr_end_state = int(args[0]);
    return JBIC_SUCCESS;
}

using AMBLE_SETTER = int (PGME_JBI_JTAG_BUFFER::*)(std::int64_t, std::uint64_t, const unsigned char*);

// count -> a preamble or postamble of count ones.
int amble_ones(M& m, AMBLE_SETTER set)
{
    const std::int32_t count = m.pop();
    // Keeps a file from asking for an unreasonably long run of padding bits.
    if (count > M::MAX_AMBLE_BITS)
        return JBIC_BOUNDS_ERROR;
    // The null data pointer is what distinguishes a run of ones from given bits; the other two
    // helpers pass real data.
    return (m.buffer.*set)(count, 0, nullptr);
}
// value count -> the low count bits of value.
int amble_value(M& m, AMBLE_SETTER set)
{
    // The count is on top of the value, the reverse of the order scan_value expects.
    const std::int32_t count = m.pop();
    unsigned char bytes[4];
    value_bits(m.pop(), bytes);
    // The four bytes above hold 32 bits; a larger count would make the setter read past them.
    if (count > 32)
        return JBIC_BOUNDS_ERROR;
    return (m.buffer.*set)(count, 0, bytes);
}
// Format 1: count index (index on top) -> the array slice.
int amble_array(M& m, const std::uint32_t* args, AMBLE_SETTER set)
{
    const SLICE slice = pop_slice(m, false);
    const SYMBOL* s = m.symbol(args[0], SYMBOL::BOOLEANS);
    // A minimum of 0 accepts an empty slice, unlike the scans, so a file can set an amble of
    // length zero.
    if (!s || slice.count > M::MAX_AMBLE_BITS || !M::slice_ok(slice.first, slice.count, s->size, 0))
        return JBIC_BOUNDS_ERROR;
    const ORDERED_BITS bits(m.bits_of(*s), slice);
    // An empty array may have no bits to point to, which is not a failed allocation. The length is
    // tested so that this case goes through.
    if (slice.count > 0 && !bits)
        return JBIC_OUT_OF_MEMORY;
    return (m.buffer.*set)(slice.count, bits.start(), bits.bits());
}
int op_dpr(M& m, const std::uint32_t*) { return amble_ones(m, &PGME_JBI_JTAG_BUFFER::set_dr_preamble); }
int op_dprl(M& m, const std::uint32_t*) { return amble_value(m, &PGME_JBI_JTAG_BUFFER::set_dr_preamble); }
int op_dpo(M& m, const std::uint32_t*) { return amble_ones(m, &PGME_JBI_JTAG_BUFFER::set_dr_postamble); }
int op_dpol(M& m, const std::uint32_t*) { return amble_value(m, &PGME_JBI_JTAG_BUFFER::set_dr_postamble); }
int op_ipr(M& m, const std::uint32_t*) { return amble_ones(m, &PGME_JBI_JTAG_BUFFER::set_ir_preamble); }
int op_iprl(M& m, const std::uint32_t*) { return amble_value(m, &PGME_JBI_JTAG_BUFFER::set_ir_preamble); }
int op_ipo(M& m, const std::uint32_t*) { return amble_ones(m, &PGME_JBI_JTAG_BUFFER::set_ir_postamble); }
int op_ipol(M& m, const std::uint32_t*) { return amble_value(m, &PGME_JBI_JTAG_BUFFER::set_ir_postamble); }
int op_dpra(M& m, const std::uint32_t* args) { return amble_array(m, args, &PGME_JBI_JTAG_BUFFER::set_dr_preamble); }
int op_dpoa(M& m, const std::uint32_t* args) { return amble_array(m, args, &PGME_JBI_JTAG_BUFFER::set_dr_postamble); }
int op_ipra(M& m, const std::uint32_t* args) { return amble_array(m, args, &PGME_JBI_JTAG_BUFFER::set_ir_preamble); }
int op_ipoa(M& m, const std::uint32_t* args) { return amble_array(m, args, &PGME_JBI_JTAG_BUFFER::set_ir_postamble); }

// ---- Scans ----
// count value -> scan the low count bits of value; with capture, count value -> the bits captured.
int scan_value(M& m, bool instruction, bool capture)
{
    unsigned char bytes[4];
    // The value lies on top of the count, so it is popped first.
    value_bits(m.pop(), bytes);
    // With capture the count stays on the stack as the slot for the result, so the instruction
    // ends one value deeper than a plain scan.
    const std::int32_t count = capture ? m.top() : m.pop();
    if (count < 1 || count > 32)
        return JBIC_BOUNDS_ERROR;
    if (!capture)
        return instruction ? m.buffer.ir_scan(unsigned(count), bytes, 0) : m.buffer.dr_scan(unsigned(count), bytes, 0);
    // Starts at zero, so with a count of 8 the upper 24 bits that the scan does not fill read back
    // as 0.
    unsigned char captured[4] = {};
    const int status = instruction ? m.buffer.ir_scan_capture(unsigned(count), bytes, 0, captured, 0)
                                   : m.buffer.dr_scan_capture(unsigned(count), bytes, 0, captured, 0);
    // Written even when the scan failed; the returned status tells the caller whether the value
    // means anything.
    m.top() = bits_value(captured);
    return status;
}
// Format 1: count index (index on top) -> scan the array slice.
int scan_array(M& m, const std::uint32_t* args, bool instruction)
{
    const SLICE slice = pop_slice(m, false);
    const SYMBOL* s = m.symbol(args[0], SYMBOL::BOOLEANS);
    // At least one bit is required. There is no 32-bit limit as in scan_value, since the data
    // comes from the array and not from a stack value.
    if (!s || !M::slice_ok(slice.first, slice.count, s->size))
        return JBIC_BOUNDS_ERROR;
    // The scan sends the slice's first bit first, so a reversed slice is turned around in a copy
    // before it is sent.
    const ORDERED_BITS bits(m.bits_of(*s), slice);
    if (!bits)
        return JBIC_OUT_OF_MEMORY;
    const auto count = std::uint64_t(slice.count);
    return instruction ? m.buffer.ir_scan(count, bits.bits(), bits.start())
                       : m.buffer.dr_scan(count, bits.bits(), bits.start());
}
// Scans one slice, capturing into the other array's slice. Format 1: count scan_index
// capture_index (capture index on top). Format 2: count, the scanned slice's indices, then the
// capture slice's on top; the count may not exceed either slice.
int scan_array_capture(M& m, const std::uint32_t* args, bool instruction)
{
    SLICE scanned, captured;
    if (names_slices_by_indices(m))
    {
        // The table row promises three values, while a count and two slices named by indices take
        // five.
        if (!m.has(5))
            return JBIC_STACK_OVERFLOW;
        captured = pop_indices(m);
        scanned = pop_indices(m);
        const std::int64_t count = m.pop();
        // Checked before head(), which would otherwise compute a start outside the slice for a
        // reversed one.
        if (count < 1 || count > scanned.count || count > captured.count)
            return JBIC_BOUNDS_ERROR;
        // Each slice is cut at its own leading end: count 5 of the reversed A[0..7] scans indices
        // 7 down to 3.
        scanned = scanned.head(count);
        captured = captured.head(count);
    }
    else
    {
        captured.first = m.pop();
        scanned.first = m.pop();
        // Format 1 has one count for both slices, so the capture is as long as the scan.
        scanned.count = captured.count = m.pop();
    }
    const SYMBOL* source = m.symbol(args[0], SYMBOL::BOOLEANS);
    SYMBOL* target = m.symbol(args[1], SYMBOL::BOOLEANS);
    if (!source || !target || !M::slice_ok(scanned.first, scanned.count, source->size) ||
        !M::slice_ok(captured.first, captured.count, target->size))
        return JBIC_BOUNDS_ERROR;
    // The capture array is written to, so data still in the file is moved to owned memory first.
    unsigned char* out = m.writable_bits(*target);
    const ORDERED_BITS in(m.bits_of(*source), scanned);
    // A reversed capture slice takes the bits in scan order first, then turned around.
    std::unique_ptr<unsigned char[]> turned = captured.reversed ? bit_area(captured.count) : nullptr;
    // A null turned is a failure only for a reversed capture; otherwise it just means that no
    // detour is needed.
    if (!out || !in || (captured.reversed && !turned))
        return JBIC_OUT_OF_MEMORY;
    const auto count = std::uint64_t(scanned.count);
    // Captured bits go straight into the array at the slice's offset, or to bit 0 of the scratch
    // area when they have to be turned.
    unsigned char* into = turned ? turned.get() : out;
    const std::uint64_t into_start = turned ? 0 : std::uint64_t(captured.first);
    const int status = instruction ? m.buffer.ir_scan_capture(count, in.bits(), in.start(), into, into_start)
                                   : m.buffer.dr_scan_capture(count, in.bits(), in.start(), into, into_start);
    // The first captured bit ends up at the slice's highest index. This runs whatever the status,
    // so after a failed scan the slice holds whatever the scratch area contained.
    if (turned)
        pgm_bits_reverse_copy(out, std::size_t(captured.first), turned.get(), 0, std::size_t(count));
    return status;
}
int op_dss(M& m, const std::uint32_t*) { return scan_value(m, false, false); }
int op_dssc(M& m, const std::uint32_t*) { return scan_value(m, false, true); }
int op_iss(M& m, const std::uint32_t*) { return scan_value(m, true, false); }
int op_issc(M& m, const std::uint32_t*) { return scan_value(m, true, true); }
int op_ds(M& m, const std::uint32_t* args) { return scan_array(m, args, false); }
int op_is(M& m, const std::uint32_t* args) { return scan_array(m, args, true); }
int op_dsc(M& m, const std::uint32_t* args) { return scan_array_capture(m, args, false); }
int op_isc(M& m, const std::uint32_t* args) { return scan_array_capture(m, args, true); }

int op_wait(M& m, const std::uint32_t* args)
{
    // The cycles are on top of the microseconds. Both may be 0, and a part that is 0 is skipped.
    const std::int32_t cycles = m.pop();
    const std::int32_t microseconds = m.pop();
    if (!valid_state(args[0]) || !valid_state(args[1]) || cycles < 0 || microseconds < 0)
        return JBIC_BOUNDS_ERROR;
    const int wait_state = int(args[0]);
    const int end_state = int(args[1]);
    PGME_JBI_JTAG_BUFFER& jtag = m.buffer;
    int status = JBIC_SUCCESS;
    // Clock cycles come first, then the timed delay; a failure in the first part skips the rest.
    if (cycles != 0)
        status = jtag.goto_state(wait_state, std::uint64_t(cycles));
    if (status == JBIC_SUCCESS && microseconds != 0)
    {
        // When the cycles have already brought the TAP to the wait state, there is no second walk.
        if (jtag.m_tap_state != wait_state)
            status = jtag.goto_state(wait_state, 0);
        // Whatever is still buffered must reach the device before the delay starts; otherwise the
        // time would pass before the device had entered the wait state.
        if (status == JBIC_SUCCESS)
            status = jtag.flush(nullptr);
        // The wait gives the device its time (an erase, a write): without it what follows is not sound.
        if (status == JBIC_SUCCESS)
            if (const HWL_ERROR error = hwl_delay(jtag.m_open, static_cast<unsigned long>(microseconds)); error != HWL_OK)
            {
                PGME_ALGORITHM::report_hwl_error(error);
                status = JBIC_HARDWARE_ERROR;
            }
    }
    // Skipped when the two states are the same, and also after an error, so the first failure is
    // the status returned.
    if (status == JBIC_SUCCESS && end_state != wait_state)
        status = jtag.goto_state(end_state, 0);
    return status;
}

// The instruction set. Opcodes 64 and up carry opcode >> 6 operands. The meanings give a format 1
// file's slice operands; a format 2 file gives each slice's two indices in their place (the
// handlers above tell the order).
constexpr PGME_JBI_OPCODE OPCODES[] = {
    {0x00, "NOP", 0, op_nop, "nothing"},
    {0x01, "DUP", 1, op_dup, "a -> a a"},
    {0x02, "SWP", 2, op_swp, "a b -> b a"},
    {0x03, "ADD", 2, op_add, "a b -> a + b"},
    {0x04, "SUB", 2, op_sub, "a b -> a - b"},
    {0x05, "MULT", 2, op_mult, "a b -> a * b"},
    {0x06, "DIV", 2, op_div, "a b -> a / b (result 8 for b = 0, 7 when the quotient overflows)"},
    {0x07, "MOD", 2, op_mod, "a b -> remainder of a / b (result 8 for b = 0)"},
    {0x08, "SHL", 2, op_shl, "a b -> a shifted left by b (0 outside 0..31)"},
    {0x09, "SHR", 2, op_shr, "a b -> a shifted right arithmetically by b"},
    {0x0A, "NOT", 1, op_not, "a -> 1 when a is 0, else 0"},
    {0x0B, "AND", 2, op_and, "a b -> a & b"},
    {0x0C, "OR", 2, op_or, "a b -> a | b"},
    {0x0D, "XOR", 2, op_xor, "a b -> a ^ b"},
    {0x0E, "INV", 1, op_inv, "a -> ~a"},
    {0x0F, "GT", 2, op_gt, "a b -> a > b"},
    {0x10, "LT", 2, op_lt, "a b -> a < b"},
    {0x11, "RET", 0, op_ret, "return address -> (jump); empty stack ends the procedure (format 2)"},
    {0x12, "CMPS", 4, op_cmps, "count mask b a -> low count bits of a and b equal under mask"},
    {0x13, "PINT", 1, op_pint, "a -> (a in decimal appended to the print line)"},
    {0x14, "PRNT", 0, op_prnt, "post the print line"},
    {0x15, "DSS", 2, op_dss, "count value -> (DRSCAN of the low count bits, 1..32)"},
    {0x16, "DSSC", 2, op_dssc, "count value -> captured (DRSCAN with capture)"},
    {0x17, "ISS", 2, op_iss, "count value -> (IRSCAN of the low count bits, 1..32)"},
    {0x18, "ISSC", 2, op_issc, "count value -> captured (IRSCAN with capture)"},
    {0x1C, "DPR", 1, op_dpr, "count -> (PREDR of count ones)"},
    {0x1D, "DPRL", 2, op_dprl, "value count -> (PREDR of the low count bits of value)"},
    {0x1E, "DPO", 1, op_dpo, "count -> (POSTDR of count ones)"},
    {0x1F, "DPOL", 2, op_dpol, "value count -> (POSTDR of the low count bits of value)"},
    {0x20, "IPR", 1, op_ipr, "count -> (PREIR of count ones)"},
    {0x21, "IPRL", 2, op_iprl, "value count -> (PREIR of the low count bits of value)"},
    {0x22, "IPO", 1, op_ipo, "count -> (POSTIR of count ones)"},
    {0x23, "IPOL", 2, op_ipol, "value count -> (POSTIR of the low count bits of value)"},
    {0x24, "PCHR", 1, op_pchr, "c -> (character c appended to the print line)"},
    {0x25, "EXIT", 1, op_exit, "code -> (the program ends with exit code)"},
    {0x26, "EQU", 2, op_equ, "a b -> a == b"},
    {0x27, "POPT", 1, op_popt, "a -> (dropped)"},
    {0x2C, "ABS", 1, op_abs, "a -> |a|"},
    {0x2D, "BCH0", 0, op_bch0, "SWP, SWPN 7, SWP, SWPN 6, DUPN 8, SWPN 2, SWP, DUPN 6, DUPN 6"},
    {0x2F, "PSH0", 0, op_psh0, "-> 0"},
    {0x40, "PSHL", 0, op_pshl, "k: -> k"},
    {0x41, "PSHV", 0, op_pshv, "v: -> value of scalar v"},
    {0x42, "JMP", 0, op_jmp, "a: jump to a"},
    {0x43, "CALL", 0, op_call, "a: -> return address, jump to a"},
    {0x44, "NEXT", 3, op_next, "v: top end step -> (v += step and jump to top while v has not reached end)"},
    {0x45, "PSTR", 0, op_pstr, "s: (string s appended to the print line)"},
    {0x47, "SINT", 0, op_state, "k: walk to TAP state k (an intermediate STATE)"},
    {0x48, "ST", 0, op_state, "k: walk to TAP state k"},
    {0x49, "ISTP", 0, op_irstop, "k: IRSTOP state k"},
    {0x4A, "DSTP", 0, op_drstop, "k: DRSTOP state k"},
    {0x4B, "SWPN", 0, op_swpn, "k: swap the top with the value k below it"},
    {0x4C, "DUPN", 0, op_dupn, "k: -> a copy of the value k below the top"},
    {0x4D, "POPV", 1, op_popv, "v: a -> (scalar v = a)"},
    {0x4E, "POPE", 2, op_pope, "v: value index -> (v[index] = value)"},
    {0x4F, "POPA", 3, op_popa, "v: value index count -> (Boolean slice of v = low count bits of value)"},
    {0x50, "JMPZ", 1, op_jmpz, "a: c -> (jump to a when c is 0)"},
    {0x51, "DS", 2, op_ds, "v: count index -> (DRSCAN of the slice of v)"},
    {0x52, "IS", 2, op_is, "v: count index -> (IRSCAN of the slice of v)"},
    {0x53, "DPRA", 2, op_dpra, "v: count index -> (PREDR from the slice of v)"},
    {0x54, "DPOA", 2, op_dpoa, "v: count index -> (POSTDR from the slice of v)"},
    {0x55, "IPRA", 2, op_ipra, "v: count index -> (PREIR from the slice of v)"},
    {0x56, "IPOA", 2, op_ipoa, "v: count index -> (POSTIR from the slice of v)"},
    {0x57, "EXPT", 1, op_expt, "s: value -> (EXPORT of an integer under key s; SET_NCS drives the nCS pin)"},
    {0x58, "PSHE", 1, op_pshe, "v: index -> v[index]"},
    {0x59, "PSHA", 2, op_psha, "v: count index -> the Boolean slice of v as an integer (count 1..32)"},
    {0x5A, "DYNA", 1, op_dyna, "v: size -> (array v resized to size, contents kept)"},
    {0x5C, "EXPV", 3, op_expv, "s: second first symbol -> (EXPORT of Boolean array symbol under key s)"},
    {0x80, "COPY", 3, op_copy, "d s: from to count -> (Boolean slice of s copied into d)"},
    {0x81, "REVA", 3, op_reva, "d s: from to count -> (the same, the bits reversed)"},
    {0x82, "DSC", 3, op_dsc, "s c: count scan capture -> (DRSCAN of s's slice, captured into c's slice)"},
    {0x83, "ISC", 3, op_isc, "s c: count scan capture -> (IRSCAN of s's slice, captured into c's slice)"},
    {0x84, "WAIT", 2, op_wait, "w e: microseconds cycles -> (WAIT in state w, then walk to e)"},
    {0xC0, "CMPA", 4, op_cmpa, "a b m: count mask_index b_index a_index -> slices of a and b equal under m"},
};

// Turns the list of rows into a table indexed by the opcode byte, so finding a handler takes one
// array access and no search.
struct DISPATCH
{
    // Starts as all null, which is what marks opcodes without a row, such as 0x19, as refused.
    const PGME_JBI_OPCODE* by_code[256] = {};
    DISPATCH()
    {
        // Stores pointers into OPCODES, which lives as long as the program. Each code must appear
        // in one row only, since a second row would silently replace the first.
        for (const PGME_JBI_OPCODE& row : OPCODES)
            by_code[row.code] = &row;
    }
};
} // namespace

const PGME_JBI_OPCODE* const* pgme_jbi_dispatch_table()
{
    // Built once, on the first call; C++ guarantees that this happens once even with several
    // threads. The returned pointer stays valid for the rest of the program.
    static const DISPATCH s_dispatch;
    return s_dispatch.by_code;
}
