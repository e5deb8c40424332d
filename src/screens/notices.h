#pragma once

#include <QString>

class QWidget;

namespace kivo {

class SnackBarQueue;

// How a screen's notice looks: the home's carry an icon; the plain ones only the text.
enum class NoticeStyle { home, plain };

// Sends away whatever notice is showing, then shows `text` for 3 s on the error red
// (`isError`) or the primary colour. Nothing without a queue.
void showNotice(SnackBarQueue *queue, const QString &text, bool isError, NoticeStyle style);

// Opens a web address in the default browser. An empty text opens nothing; a text that
// is no URL fails with AppException. Only http and https addresses with a host are handed
// on; anything else, and a desktop that takes none, is refused silently (false).
bool launchUrl(const QString &text);

} // namespace kivo
