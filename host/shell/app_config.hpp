// The configuration compiled into the program. The host reads no options and
// no settings of its own at run time.
#pragma once

#include <QString>

namespace orvelle::shell {

inline constexpr char kProductName[] = "orvelle";
inline constexpr char kVersion[] = "3.26.154";
inline constexpr char kIdentifier[] = "com.tessvika.orvelle";
inline constexpr char kScheme[] = "orvelle";
inline constexpr char kHost[] = "app";
inline constexpr char kMainLabel[] = "main";
inline constexpr char kMainTitle[] = "星野绘台";
inline constexpr int kMainWidth = 1440;
inline constexpr int kMainHeight = 900;
inline constexpr int kMinWidth = 1024;
inline constexpr int kMinHeight = 640;

// The page's origin, e.g. "orvelle://app".
QString app_origin();
// The URL of a page file, e.g. "orvelle://app/index.html".
QString app_url(const QString& path);

}  // namespace orvelle::shell
