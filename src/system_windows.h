// What the Windows modules share: names as the wide calls take them, errors as errno tells
// them, and handles behind the descriptors the rest of the program passes around.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

/// `name` (UTF-8) as the wide calls take it: as it is, or as the extended form ("\\?\")
/// of its whole path where that would pass MAX_PATH characters.
std::wstring wide_name(const char* name);
/// The whole path `name` stands for, in the extended form where it passes MAX_PATH, for
/// the calls that need a whole path.
std::wstring whole_wide_name(const char* name);
/// `wide`, a name as the wide calls give it, in UTF-8.
std::string utf8_of(const wchar_t* wide);

/// Whether the last part of `name` names no file of its own there: a device, which every
/// directory has (CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9, their digit also a
/// superscript 1, 2 or 3, in any case, with any extension), or a name the system would
/// shorten to another by its trailing dots or spaces. Such a name is never created.
bool name_is_reserved(std::string_view name);

/// Sets errno to the nearest meaning of the system error `code`, so that the perror form
/// describes it.
void set_errno_from(DWORD code);

/// A descriptor that owns `handle`, binary and not inherited; -1 when the table is full,
/// with the handle closed and errno set.
int descriptor_for(HANDLE handle);

/// The handle behind `fd`; INVALID_HANDLE_VALUE when there is none.
HANDLE handle_of(int fd);
