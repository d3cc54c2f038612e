// MEM_BYTES: the byte buffer of images and files that a reader fills whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

// An allocator whose elements made without a value are left unset: growing a large buffer that a
// read is about to fill then costs no zero-fill, which costs as much as the read itself.
template <class T>
class MEM_UNSET_ALLOCATOR : public std::allocator<T>
{
public:
    template <class U>
    struct rebind
    {
        using other = MEM_UNSET_ALLOCATOR<U>;
    };

    MEM_UNSET_ALLOCATOR() = default;
    template <class U>
    MEM_UNSET_ALLOCATOR(const MEM_UNSET_ALLOCATOR<U>&) noexcept
    {
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... ARGS>
    void construct(U* p, ARGS&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
};

// The vector's members are compiled once, optimised, in corelib_bytes.cpp: a source built without
// optimisation (the tests') would otherwise make, size and free every buffer a call per byte, since
// a vector steps element by element through an allocator of its own.
extern template class std::vector<std::uint8_t, MEM_UNSET_ALLOCATOR<std::uint8_t>>;

// Bytes in order. Sizing without a value (`MEM_BYTES v(n)`, `v.resize(n)`) leaves the new bytes
// unset: give the value wherever zeros (or 0xFF) are meant (`v.resize(n, 0)`).
// A copy is one memcpy: a vector copies element by element for an allocator of its own, several
// times slower for an image. A copy of other bytes goes through copy_from for the same reason.
class MEM_BYTES : public std::vector<std::uint8_t, MEM_UNSET_ALLOCATOR<std::uint8_t>>
{
    using BASE = std::vector<std::uint8_t, MEM_UNSET_ALLOCATOR<std::uint8_t>>;

public:
    using BASE::BASE;
    using BASE::operator=;
    using BASE::resize;
    MEM_BYTES() = default;
    // Fills are one memset: the vector's own fill stores a byte at a time for an allocator of its own
    // (the value, a reference to a byte, might lie in the buffer).
    MEM_BYTES(size_type n, const value_type& value, const allocator_type& allocator = allocator_type())
        : BASE(n, allocator)
    {
        fill_from(0, value);
    }
    // Bytes that lie in order elsewhere (another vector, an array) are one copy_from.
    template <std::input_iterator IT>
    void assign(IT first, IT last)
    {
        if constexpr (std::contiguous_iterator<IT> && std::is_same_v<std::iter_value_t<IT>, value_type>)
            copy_from({std::to_address(first), std::size_t(last - first)});
        else
            BASE::assign(first, last);
    }
    void assign(std::initializer_list<value_type> bytes) { copy_from(bytes); }
    void assign(size_type n, const value_type& value)
    {
        const value_type fill = value;
        clear();
        resize(n);
        fill_from(0, fill);
    }
    void resize(size_type n, const value_type& value)
    {
        const value_type fill = value;
        const size_type old = size();
        resize(n);
        fill_from(old, fill);
    }
    template <std::input_iterator IT>
    MEM_BYTES(IT first, IT last) : BASE()
    {
        assign(first, last);
    }
    MEM_BYTES(const MEM_BYTES& other) : BASE() { copy_from(other); }
    MEM_BYTES(MEM_BYTES&&) noexcept = default;
    MEM_BYTES& operator=(const MEM_BYTES& other)
    {
        if (this != &other)
            copy_from(other);
        return *this;
    }
    MEM_BYTES& operator=(MEM_BYTES&&) noexcept = default;

    // Makes these bytes a copy of `bytes` (which may lie within them).
    void copy_from(std::span<const std::uint8_t> bytes)
    {
        clear();
        resize(bytes.size());
        if (!bytes.empty())
            std::memmove(data(), bytes.data(), bytes.size());
    }

private:
    // Sets the bytes from `first` on to `value`.
    void fill_from(size_type first, value_type value)
    {
        if (first < size())
            std::memset(data() + first, value, size() - first);
    }
};
