// The computer's local time zone: conversion between wall-clock times written without a zone
// and instants. Log files write local times; the parsers turn them into UTC through this seam,
// so tests can pin a zone of their own. Implementations are thread-safe.
#pragma once

#include <chrono>

namespace tarn::platform {

class LocalZone {
 public:
  virtual ~LocalZone() = default;
  // The instant at which the zone's clocks showed `t`. A wall time skipped by a daylight-saving
  // change is read with the offset in force before the change; a repeated one takes its first
  // occurrence.
  virtual std::chrono::sys_seconds ToUtc(std::chrono::local_seconds t) const = 0;
  // The zone's wall-clock time at `t`.
  virtual std::chrono::local_seconds ToLocal(std::chrono::sys_seconds t) const = 0;
};

// The zone the operating system is set to (POSIX: the C library, honouring TZ; Windows: the
// system's current time-zone rules). Lives for the whole process.
const LocalZone& SystemZone();

}  // namespace tarn::platform
