#pragma once
// The Windows Event Log: the service reports its start, its end, an error that ended it, a
// revocation of its credentials and a data root set aside to the Application log under the source
// "zelqora-vm-agent", beside the same lines in its log file. The texts come from the message table
// compiled into the program (messages.mc); the registry entry that tells the Event Viewer where
// that table is gets written by -service install (and the installer) and removed by uninstall.
//
//   winsvc::EventLog& events = winsvc::SystemEventLog();
//   events.Report(winsvc::Event::kStarted, "0.6.1");
//
// Elsewhere than on Windows SystemEventLog reports nothing and registration fails with
// ErrNotAvailable().

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "winsvc/winsvc.h"

namespace zelqora::winsvc {

// Message identifiers of messages.mc; each message takes one text (%1) unless said otherwise.
enum class Event : uint32_t {
  kStarted = 1,  // the version
  kStopped = 2,  // no text
  kFailed = 3,   // the error
  kRevoked = 4,  // the error
  // A data root that was not the agent's was moved aside and a new one made; the log line
  // saying where and why.
  kDataRootSetAside = 5,
};

// The Event Log's kind of an event: information, warning or error.
enum class EventType { kInformation, kWarning, kError };
EventType TypeOf(Event e);

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Best effort: the Event Log failing never stops the agent.
  virtual void Report(Event e, const std::string& text) = 0;
};

// Reports nothing.
EventLog& NoEventLog();
// The Application log, source "zelqora-vm-agent" (opened on first use).
EventLog& SystemEventLog();

// The registry key of an Application log source, under HKEY_LOCAL_MACHINE.
std::string EventSourceKey(const std::string& source);
// Writes the source's key: EventMessageFile (`message_file`, the program holding the table)
// and TypesSupported (error, warning, information). Replaces an existing entry.
base::Error AddEventSource(const std::string& source, const std::string& message_file);
// Removes the source's key; a source that is not registered is no error.
base::Error RemoveEventSource(const std::string& source);

// Runs the agent as the service does, with its reports: kStarted (with `version`) first; then
// kStopped when `run` ended without an error or by cancellation, kRevoked when
// `is_revocation` holds for its error, kFailed with the error otherwise (also logged, so the
// log file says why the service stopped). Returns what `run` returned.
base::Error RunReported(const base::Context& stop, const RunFunc& run, EventLog& events,
                        const std::string& version,
                        const std::function<bool(const base::Error&)>& is_revocation);

}  // namespace zelqora::winsvc
