#include "agent/foundation/RestCertificateInstaller.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

struct SafeLabelCase {
    std::optional<QString> commonName;
    QString fallback;
    QString label;
};

void PrintTo(const SafeLabelCase& c, std::ostream* os) {
    *os << (c.commonName ? '"' + c.commonName->toStdString() + '"' : std::string("no common name")) << " / "
        << c.fallback.toStdString();
}

class SafeLabel : public ::testing::TestWithParam<SafeLabelCase> {};

TEST_P(SafeLabel, MakesAStorableLabel) {
    EXPECT_EQ(RestCertificateInstaller::safeLabel(GetParam().commonName, GetParam().fallback), GetParam().label);
}

const QString noEmail = QStringLiteral("certificat");

INSTANTIATE_TEST_SUITE_P(
    Names, SafeLabel,
    ::testing::Values(
        SafeLabelCase{QStringLiteral("Ion Popescu"), noEmail, QStringLiteral("Ion Popescu")},
        SafeLabelCase{QStringLiteral("A/B:C"), noEmail, QStringLiteral("A_B_C")},
        SafeLabelCase{QStringLiteral("a\\b*c?d\"e<f>g|h"), noEmail, QStringLiteral("a_b_c_d_e_f_g_h")},
        SafeLabelCase{QStringLiteral("a//b"), noEmail, QStringLiteral("a__b")},  // a run stays a run
        SafeLabelCase{QStringLiteral("/"), noEmail, QStringLiteral("_")},
        SafeLabelCase{QStringLiteral(" / "), noEmail, QStringLiteral("_")},
        SafeLabelCase{QStringLiteral("   "), noEmail, QStringLiteral("certificat")},
        SafeLabelCase{QString(), QStringLiteral("x@y.ro"), QStringLiteral("certificat")},  // an empty name is no name left
        // A tab is a control character too: it becomes "_" before any trimming.
        SafeLabelCase{QStringLiteral("\t Ion \t"), noEmail, QStringLiteral("_ Ion _")},
        SafeLabelCase{QStringLiteral("  Ion Pop  "), noEmail, QStringLiteral("Ion Pop")},
        SafeLabelCase{QStringLiteral("\u00A0Ion\u3000"), noEmail, QStringLiteral("Ion")},  // other Unicode blanks
        // Line breaks are control characters: replaced, never trimmed away.
        SafeLabelCase{QStringLiteral("\nIon\r\n"), noEmail, QStringLiteral("_Ion__")},
        SafeLabelCase{QStringLiteral("A\u200BB\u00ADC"), noEmail, QStringLiteral("A_B_C")},  // format characters
        SafeLabelCase{QString::fromUcs4(U"x\U000E0001y"), noEmail, QStringLiteral("x_y")},  // beyond 16 bits
        SafeLabelCase{QString::fromUcs4(U"Ana \U0001F600"), noEmail, QString::fromUcs4(U"Ana \U0001F600")},
        SafeLabelCase{QStringLiteral("Șerban Ăîâ"), noEmail, QStringLiteral("Șerban Ăîâ")},
        SafeLabelCase{std::nullopt, QStringLiteral("ion@firma.ro"), QStringLiteral("ion@firma.ro")},
        SafeLabelCase{std::nullopt, QStringLiteral("a/b:c@firma.ro"), QStringLiteral("a_b_c@firma.ro")},
        SafeLabelCase{std::nullopt, QString(), QStringLiteral("certificat")},
        SafeLabelCase{std::nullopt, noEmail, QStringLiteral("certificat")}));

}  // namespace
