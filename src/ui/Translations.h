#pragma once

#include <QString>
#include <QStringList>

// The user's languages in order of preference, as QLocale::uiLanguages()
// gives them from LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("de-DE", "de");
// empty for the C and POSIX locales, whose texts are English whatever
// LANGUAGE says (as for gettext programs).
QStringList userLanguages();

// The windows' texts in the user's language: the first of `languages` that
// the program has a translation for, compiled in from
// ui/translations/tunvoy_<language>.ts ("de_AT" takes "de"); Qt's own texts
// (a text field's context menu) too, where Debian's qt6-translations-l10n
// is installed. English, or no language with a translation before it, keeps
// the English texts. Lines on standard output are never translated. Main
// thread, once, on the running application, before any window is made.
// Returns the language used ("de"), or "" for English.
QString installTranslations(const QStringList& languages = userLanguages());
