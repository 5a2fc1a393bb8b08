#pragma once
// An image file in any of the three forms that firmware tools write: ELF
// (ElfImage.h), Intel HEX, or a raw binary of flash from address 0. HEX and
// binary files carry bytes only: their images have no symbols, and reports
// show bare addresses.

#include <string>
#include <string_view>

#include "image/ElfImage.h"

namespace vboard {

// Loads the file in the form its contents say: ELF by its magic number,
// wherever it is; Intel HEX by its first byte, a record's ':', or a name
// ending in .hex, .ihex or .ihx; a raw binary by a name ending in .bin.
// Throws ImageError with one line that starts with the path.
ElfImage load_image(const std::string& path);

// Intel HEX: data (type 00), end of file (01), extended segment and linear
// addresses (02, 04); start addresses (03, 05) are checked and left aside,
// since the core starts from the vector table. Every record's checksum is
// checked, and each error names its line. Data must lie in flash or RAM,
// each byte given once. At most kMaxImageFileSize bytes of text.
ElfImage load_intel_hex(const std::string& path);
// The same on text already read; `path` names it in errors.
ElfImage parse_intel_hex(std::string_view text, const std::string& path);

// The file's bytes in flash from address 0, at most all of flash.
ElfImage load_raw_binary(const std::string& path);

}  // namespace vboard
