/*
 * Formats a byte count with the largest 1024-based unit not above it, rounded to one decimal
 * place.
 */
#include "ViewModels/bytes_to_string.h"

#include <QLocale>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace veltra::ui {
namespace {

constexpr std::array<const char*, 7> kUnits{"B", "KB", "MB", "GB", "TB", "PB", "EB"};

}  // namespace

QString BytesToString::Convert(std::uint64_t count) {
    return Convert(count, QLocale::system().decimalPoint());
}

QString BytesToString::Convert(std::uint64_t count, const QString& decimalSeparator) {
    if (count == 0) return QStringLiteral("0B");
    double x = static_cast<double>(count);
    // For example, 1536 gives a power of 1, so x becomes 1.5 and the text reads 1.5KB; the clamp
    // keeps the index inside kUnits.
    int power = static_cast<int>(std::floor(std::log(x) / std::log(1024.0)));
    power = std::clamp(power, 0, static_cast<int>(kUnits.size()) - 1);
    x /= std::pow(1024.0, power);
    // nearbyint rounds half to even in the default rounding mode.
    if (std::fabs(x) < 1e16) x = std::nearbyint(x * 10.0) / 10.0;

    // The shortest text that reads back to the same value.
    std::array<char, 64> buffer{};
    // Fixed notation without a precision writes the shortest digits, so 2.0 becomes 2 and the text
    // reads 2KB.
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::fixed);
    QString text =
        QString::fromLatin1(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data()));
    // The dot becomes the given separator, which may be longer than one character.
    text.replace(QLatin1Char('.'), decimalSeparator);
    return text + QLatin1String(kUnits[static_cast<std::size_t>(power)]);
}

}  // namespace veltra::ui
