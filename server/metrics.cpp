/*
 * Renders the Metrics counters in the Prometheus text format. Each family gets its HELP and TYPE
 * lines, followed by its samples. The close reasons become one labelled sample each. The patch
 * identifier is escaped into a label value.
 */
#include "server/metrics.h"

#include <cstdio>

namespace tolvane::patchd {
namespace {

// A label value: backslash, double quote and line feed are escaped.
std::string LabelValue(const std::string& text) {
  // Example: the text a"b becomes a\"b, and a line feed becomes the two characters \n; every other
  // byte passes through unchanged.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A line feed is replaced rather than prefixed, so it skips the plain append below.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// %.17g gives enough digits for a double to read back exactly and prints whole numbers without a
// fraction, so 42 is written as 42. Empty labels leave out the braces.
void Sample(std::string& out, const char* name, double value, const std::string& labels = "") {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += std::string(" ") + number + "\n";
}

}  // namespace

const char* CloseReasonLabel(CloseReason reason) {
  // Indexed by enumerator value, so the order here must match CloseReason and the count must match
  // kCloseReasons.
  static constexpr const char* kLabels[kCloseReasons] = {"client",    "done",    "idle",
                                                         "bad_input", "error",   "cut",
                                                         "drained",   "stopped", "no_signed_patch"};
  return kLabels[static_cast<std::size_t>(reason)];
}

std::string Metrics::Render() const {
  std::string out;
  // Pairs one family header with one unlabelled sample. Counts above 2^53 lose exactness in the
  // conversion to double.
  const auto counter = [&](const char* name, const char* help, std::uint64_t value) {
    Family(out, name, "counter", help);
    Sample(out, name, static_cast<double>(value));
  };
  const auto gauge = [&](const char* name, const char* help, double value) {
    Family(out, name, "gauge", help);
    Sample(out, name, value);
  };
  gauge("tolvane_patchd_connections_open", "Client connections open now.",
        static_cast<double>(connections_open));
  counter("tolvane_patchd_connections_accepted_total", "Client connections accepted.",
          connections_accepted);
  // The header is written once, then one sample for every reason, including those still at zero.
  Family(out, "tolvane_patchd_connections_closed_total", "counter",
         "Client connections ended, by reason.");
  for (std::size_t i = 0; i < kCloseReasons; ++i) {
    Sample(out, "tolvane_patchd_connections_closed_total",
           static_cast<double>(connections_closed[i]),
           std::string("reason=\"") + CloseReasonLabel(static_cast<CloseReason>(i)) + "\"");
  }
  counter("tolvane_patchd_downloads_started_total", "Downloads asked for from the first byte.",
          downloads_started);
  counter("tolvane_patchd_downloads_resumed_total", "Downloads resumed from a later byte.",
          downloads_resumed);
  counter("tolvane_patchd_downloads_completed_total",
          "Downloads complete: DONE- sent, or the client left with every byte.",
          downloads_completed);
  counter("tolvane_patchd_content_bytes_sent_total", "Bytes of patch content sent.",
          content_bytes_sent);
  gauge("tolvane_patchd_draining", "1 while stopping: no new connections are accepted.",
        draining ? 1 : 0);
  Family(out, "tolvane_patchd_patch_info", "gauge",
         "The patch new connections are announced; its identifier is the label.");
  // With no patch present the family header is still written, but it has no sample.
  if (patch.present) {
    Sample(out, "tolvane_patchd_patch_info", 1, "id=\"" + LabelValue(patch.id) + "\"");
  }
  gauge("tolvane_patchd_patch_signed",
        "1 when the current patch is announced with the signed identifier of its signature file.",
        patch.is_signed ? 1 : 0);
  gauge("tolvane_patchd_patch_version", "Version of the current signed patch (0: unsigned).",
        static_cast<double>(patch.version));
  gauge("tolvane_patchd_patch_size_bytes", "Size of the current patch.",
        static_cast<double>(patch.size));
  gauge("tolvane_patchd_patch_published_timestamp_seconds",
        "When the current patch became current, in seconds since the epoch.",
        std::chrono::duration<double>(patch.published.time_since_epoch()).count());
  gauge("tolvane_patchd_patch_hash_seconds",
        "How long hashing the current patch took (0 with a fixed --id).", patch.hash_time.count());
  return out;
}

}  // namespace tolvane::patchd
