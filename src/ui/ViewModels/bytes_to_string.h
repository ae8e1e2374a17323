#pragma once
// Byte counts as short texts for the home page: 512B, 1.5KB, 117.7MB.

#include <QString>
#include <cstdint>

namespace veltra::ui {

class BytesToString {
public:
    // The largest power of 1024 not above the count picks the unit (so 1,048,575 is 1024KB);
    // one decimal, ties to even; the decimal separator is the user's regional one.
    static QString Convert(std::uint64_t count);
    // The same with a given decimal separator.
    static QString Convert(std::uint64_t count, const QString& decimalSeparator);
};

}  // namespace veltra::ui
