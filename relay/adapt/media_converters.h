// The relay's media routines: the WAV/AMR converters (sox and our converter program), the file
// size probe, the preview-size settings and the adaptation of one served content file to the
// requesting phone. The outside programs run with an argument vector (no shell) under the
// converters' time limit and are killed with their process group. Caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// AudioBin/sox and AudioBin/converter beside the programs, else sox and converter on PATH;
// empty when missing.
std::string SoxProgram();
std::string AudioConverterProgram();

// The image's first frame as ImageMagick names it ("path[0]"): a phone gets one picture of an
// animation.
std::string FirstFrame(const std::string& image_path);

// Converts the WAV file to AMR at amr_path (resampled to 8000 Hz mono 16-bit by sox first when
// sox is there). Success shows as the output file.
void ConvertWAVtoAMR(const std::string& wav_path, const std::string& amr_path);
// Converts the AMR file to WAV at wav_path.
void ConvertAMRtoWAV(const std::string& amr_path, const std::string& wav_path);

// The size of the file (low 32 bits); 0 when there is none.
uint32_t GetFileSizeByName(const std::string& path);

// [TOLVEX] ImagePreviewWidth / ImagePreviewHeight, read on each call; 80 when empty, 0 or not a
// number.
uint32_t GetImagePreviewWidth();
uint32_t GetImagePreviewHeight();

// Opens path for reading and writing and unlinks it at once, so the file vanishes when the
// handle closes. Invalid when it cannot be opened.
platform::UniqueFd OpenDeleteOnClose(const std::string& path);

// Adapts the content file at path, open as file, to the phone of request (its Accept headers)
// and its profile (profile_fd, read from its position; -1 for none): an image too large or of a
// type the phone does not take is converted, audio and calendar types are relabelled or
// converted, nothing is dropped. A relabel changes content_type only; a conversion also
// replaces file by the converted copy (deleted on close). Blocks on the converters.
void ConvertWAPContentFileForUAProf(std::string_view request, std::string& content_type,
                                    const std::string& path, platform::UniqueFd& file,
                                    int profile_fd);
