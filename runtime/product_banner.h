// The program's name and release as shown in start, stop and failure texts.
#pragma once

inline constexpr const char* kProductBanner = "Zorvat SMS/MMS Gateway v2026.12.21";
