/*
 * Classifies and converts characters by ASCII range alone, without a locale, so bytes from 128 on
 * belong to no class and come back unchanged from case conversion.
 */
#pragma once

inline int isdigit(int c) { return c >= '0' && c <= '9'; }
inline int isupper(int c) { return c >= 'A' && c <= 'Z'; }
inline int islower(int c) { return c >= 'a' && c <= 'z'; }
inline int isalpha(int c) { return isupper(c) || islower(c); }
inline int isalnum(int c) { return isalpha(c) || isdigit(c); }
inline int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline int isprint(int c) { return c >= 0x20 && c < 0x7f; }
/* The lower bound keeps EOF and other negative values out. */
inline int iscntrl(int c) { return (c >= 0 && c < 0x20) || c == 0x7f; }
inline int ispunct(int c) { return isprint(c) && !isalnum(c) && c != ' '; }
inline int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
