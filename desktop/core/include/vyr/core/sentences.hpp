#pragma once
// Sentences that more than one operation of the protection core answers.
// Callers compare with or return these instead of retyping them.
namespace vyr::core::sentences {

inline constexpr const char* kLocalStateUnavailable = "Vyr's local state is temporarily unavailable.";
inline constexpr const char* kJobStatusUnavailable = "Vyr's job status is temporarily unavailable.";
inline constexpr const char* kJobCancelled = "Protection job cancelled safely.";
inline constexpr const char* kEngineNotInstalled = "The Vyr backup engine is not installed correctly.";
inline constexpr const char* kEngineCouldNotStart = "The Vyr backup engine could not start.";

}  // namespace vyr::core::sentences
