// The outside converters of ring tones and images: our ring-tone converter Parlenr and the two
// image tools ImageBin/identify and ImageBin/convert, all in the program directory. Each runs
// from an argument vector (no shell) with its own process group, and is killed with that group
// when it passes the time limit. Working files have unique names and are deleted on every path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Ring-tone format codes: the input type and the target kind of ConvertRingTone.
enum RingToneFormat : int {
  kRingToneRtttl = 1,
  kRingToneImelody = 2,
  kRingToneMidi = 3,
  kRingToneNokia = 4,  // Smart Messaging, as hexadecimal text
};

// Converts data (input type) to the target kind with Parlenr: true with data replaced by the
// output (which may be empty), false with data unchanged when the converter is missing, cannot
// start, fails or passes the time limit. Blocks up to the time limit.
bool ConvertRingTone(std::string& data, int input_type, int target_kind);

// Width and height of the image's first frame as identify reports them; both 0 when unknown.
void GetImageAttributes(const std::string& image_path, uint32_t* width, uint32_t* height);

// Converts (and, with both sizes non-zero, resizes) the image to output_path; colour false adds
// the monochrome conversion. The output file exists afterwards when it worked; of an animated
// input only the first frame is kept under output_path.
void ConvertImage(const std::string& input_path, const std::string& output_path, bool colour,
                  uint32_t width, uint32_t height);

// The program at <program directory><installed> when it is there, else, with path_search, the
// first executable named bare on PATH; empty when neither exists. Any thread.
std::string FindConverterProgram(std::string_view installed, std::string_view bare,
                                 bool path_search);
// With on, GetImageAttributes and ConvertImage also look for identify and convert on PATH when
// they are not installed beside the programs (the relay's rule). Off by default.
void SetConverterPathSearch(bool on);
// The time limit in milliseconds the converters run under.
int ConverterTimeLimit();

// For tests: the time limit in milliseconds (0: the built-in 300 seconds).
void SetConverterTimeLimitForTests(int milliseconds);
