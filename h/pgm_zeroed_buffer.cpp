/*
 * Allocates byte arrays on the heap, cleared by value-initialization.
 */
#include "h/pgm_zeroed_buffer.h"

unsigned char* allocate_zeroed_buffer(std::size_t count, int)
{
    // Without the trailing (), the bytes would be indeterminate.
    return new unsigned char[count]();
}
