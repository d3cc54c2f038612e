// PGMIO_POF_IMAGE_WRITER: turns an SRAM configuration file of a flash FPGA into a POF file, so that
// the device's configuration flash is programmed with the same data. The POF goes to a new file in
// the temporary folder (created exclusively, mode 0600, with an unpredictable name); the caller
// removes it when done.
#pragma once

class PGMIO_POF_IMAGE_WRITER
{
public:
    // True when the file is an SOF file for a device of a flash-FPGA family, other than a speed-mode
    // design (named flag SPEEDMODE_IMAGE), which configures the device.
    static bool is_pof_image(const char* path);
    // Writes the POF for the file *path and, on success, makes *path point at a new string with the
    // POF's path (release it with release_path). On failure *path is unchanged and no file is left.
    static bool write_pof_image(const char** path);
    static void release_path(const char* path);
};
