#include "connection_output.h"

#include "service_protocol.h"

namespace plxctl {
namespace {

// A print longer than this (a read of 1 MiB as hex) goes as several
// records: each stays within the line cap even with every byte escaped
// ("\u0001" is six).
constexpr size_t kRecordText = 128 * 1024;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuation = 0x80;
constexpr size_t kLongestSequence = 4;

// Where the first record of `text` ends: at most kRecordText bytes, never
// inside a UTF-8 sequence, which would come out as U+FFFD on both sides.
size_t PieceEnd(std::string_view text) {
  if (text.size() <= kRecordText) return text.size();
  size_t end = kRecordText;
  while (end > kRecordText - kLongestSequence &&
         (static_cast<unsigned char>(text[end]) & kContinuationMask) == kContinuation) {
    --end;
  }
  return end;
}

}  // namespace

void ConnectionOutput::Out(std::string_view text) { SendPieces(text, &ServiceProtocol::Out); }

void ConnectionOutput::Err(std::string_view text) { SendPieces(text, &ServiceProtocol::Err); }

void ConnectionOutput::Exit(int status) { Send(ServiceProtocol::Exit(status)); }

bool ConnectionOutput::ReaderThere() const {
  if (gone_) return false;
  if (!connection_.PeerGone()) return true;
  gone_ = true;
  return false;
}

void ConnectionOutput::SendPieces(std::string_view text, std::string (*record)(std::string_view)) {
  while (!text.empty()) {
    const size_t end = PieceEnd(text);
    Send(record(text.substr(0, end)));
    text.remove_prefix(end);
  }
}

// A command whose client has gone runs to its end unheard: no more writes.
void ConnectionOutput::Send(const std::string& record) {
  if (!gone_ && !connection_.WriteAll(record)) gone_ = true;
}

}  // namespace plxctl
