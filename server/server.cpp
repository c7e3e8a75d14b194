// The program around the event loop: the command line, the patch loaded at start, the loop.
#include "server/server.h"

#include <cerrno>
#include <cstring>

#include "server/client_messages.h"
#include "server/event_loop.h"
#include "server/events.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/patch_file.h"
#include "session/protocol.h"

namespace tolvane::patchd {

// Opens the events file, loads the patch, checks the message table, then runs the loop; each
// failure before the loop returns 1.
int RunServer(const Options& options, FaultPlan* faults) {
  Events events;
  if (!options.events.empty() && !events.Open(options.events)) {
    Say("cannot write %s: %s", options.events.c_str(), std::strerror(errno));
    return 1;
  }
  // The signature path is left empty unless no --id is given, which turns off the signature check.
  PublisherSettings settings{options.file, options.id, "", options.require_signature};
  if (!options.id) {
    settings.signature_path = options.signature.empty() ? options.file + ".sig" : options.signature;
  } else if (const std::string beside = options.file + ".sig"; FileStamp::AtPath(beside).exists) {
    Say("ignoring %s: --id gives the identifier", beside.c_str());
  }
  PatchPublisher publisher(std::move(settings));
  PatchPublisher::Outcome outcome;
  // False only when the file cannot be served; an unsigned file under require_signature goes on
  // with nothing current.
  if (!publisher.LoadNow(outcome)) {
    Say("%s", outcome.error.c_str());
    return 1;
  }
  if (!outcome.notice.empty()) {
    Say("%s", outcome.notice.c_str());
    events.Event("signature").Text("notice", outcome.notice);
  }
  // Announced here only when signed; with nothing current or an unsigned version, nothing is
  // printed.
  if (const auto file = publisher.current(); file && file->signed_version) {
    Say("serving %s: %lld bytes, id %s, signed version %llu", options.file.c_str(),
        static_cast<long long>(file->size), file->id.c_str(),
        static_cast<unsigned long long>(*file->signed_version));
  }
  const MessageTable table(kProtocolKey);
  if (!table.PrefixFree()) {
    // Merged messages could not be told apart.
    Say("the cipher texts of the requests are ambiguous");
    return 1;
  }
  Log log(options.verbose);
  Metrics metrics;
  Shared shared{options, metrics, log, events};
  EventLoop loop(shared, publisher, table, faults);
  if (!loop.Start()) return 1;
  loop.Run();
  return 0;
}

// Exits 0 after --help, 2 for an unusable command line, otherwise whatever RunServer returns.
int ServerMain(int argc, char** argv, const std::vector<ExtraOption>& extra,
               const char* extra_usage,
               const std::function<std::unique_ptr<FaultPlan>()>& make_faults) {
  const ParsedCommandLine parsed =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), extra);
  if (parsed.help) {
    std::fputs((UsageText() + extra_usage).c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    Say("%s (see --help)", parsed.error.c_str());
    return 2;
  }
  // Made after parsing, so the extra options' setters have run before the fault plan is built.
  const std::unique_ptr<FaultPlan> faults = make_faults ? make_faults() : nullptr;
  return RunServer(parsed.options, faults.get());
}

}  // namespace tolvane::patchd
