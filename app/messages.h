#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/ports/screen.h"

namespace tolvane {

// Every message box the connector shows.
enum class Message {
  kUsage,              // no game.exe here
  kConfirm,            // OK pressed before the update is installed
  kFolderNotWritable,  // the game folder refuses writing: nothing more is tried
  kGameRunning,        // Patch_D2.mpq cannot be replaced while the game holds it
  kDiskFull,           // the download waits for space
  kDownloadHeld,       // another program holds _Downloading.mpq
  kDownloadStuck,      // the download failed again and again and no longer grows
};

struct MessageText {
  Message id;
  std::u16string_view title;
  // "%1" stands for the one detail a message names: a folder or a drive.
  std::u16string_view text;
  MessageBoxKind kind;
};

// clang-format off
inline constexpr std::array<MessageText, 7> kMessages{{
    {Message::kUsage, u"Tolvane",
     u"Usage:\r\n"
     u"Copy this file to the Diablo II installation directory\r\n"
     u"Launch the game every time with this connector",
     MessageBoxKind::kOkPlain},
    {Message::kConfirm, u"確定進行遊戲",
     u"在未完成更新而進行遊戲的話，\r\n"
     u"可能會使遊戲不穩定甚至強行終\r\n"
     u"止遊戲。  確定要繼續嗎？",
     MessageBoxKind::kYesNoInformation},
    {Message::kFolderNotWritable, u"Tolvane",
     u"Cannot write to the game folder:\r\n"
     u"%1\r\n"
     u"Start the game as administrator,\r\n"
     u"or move it to a folder you can write to",
     MessageBoxKind::kOkCritical},
    {Message::kGameRunning, u"Tolvane",
     u"The game is running: Patch_D2.mpq is in use\r\n"
     u"Close the game and start again\r\n"
     u"The update is downloaded and is installed then",
     MessageBoxKind::kOkCritical},
    {Message::kDiskFull, u"Tolvane",
     u"The drive is full:\r\n"
     u"%1\r\n"
     u"Free some space on it\r\n"
     u"The download goes on when there is room",
     MessageBoxKind::kOkCritical},
    {Message::kDownloadHeld, u"Tolvane",
     u"Another program holds _Downloading.mpq\r\n"
     u"Close it and start again",
     MessageBoxKind::kOkCritical},
    {Message::kDownloadStuck, u"Tolvane",
     u"The update could not be finished\r\n"
     u"What is downloaded is kept\r\n"
     u"Start again later to go on",
     MessageBoxKind::kOkCritical},
}};
// clang-format on

constexpr const MessageText& MessageOf(Message id) {
  for (const MessageText& message : kMessages) {
    if (message.id == id) return message;
  }
  throw "unknown message";
}

// The message's text with its detail in place of "%1".
inline std::u16string MessageBody(Message id, std::u16string_view detail = {}) {
  std::u16string text(MessageOf(id).text);
  if (const std::size_t at = text.find(u"%1"); at != std::u16string::npos) {
    text.replace(at, 2, detail);
  }
  return text;
}

}  // namespace tolvane
