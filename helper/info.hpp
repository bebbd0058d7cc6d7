// The helper's description: who it is and why it records. The desktop asks no consent on Linux, so
// nothing reads these texts for a permission prompt; the PulseAudio client properties carry the name
// and identifier so mixers show whose streams these are, and the whole set stays in the binary.
#pragma once

namespace helper::info {

inline constexpr const char* bundle_identifier = "com.lumenfold.audio-helper";
inline constexpr const char* bundle_name = "LumenfoldAudio";
inline constexpr const char* microphone_usage = "Lumenfold captures your microphone to transcribe interview questions.";
inline constexpr const char* screen_capture_usage = "Lumenfold captures system audio so it can hear the interviewer.";

}
