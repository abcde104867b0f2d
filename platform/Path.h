#pragma once

#include <string>
#include <string_view>

namespace tessary {

// The separator of paths in memory: the native one. Names stored in archives always use "/",
// and when reading an archive both "/" and "\" count as separators.
inline constexpr char PathDelim = '/';

// Pieces of a path, taken apart as text: nothing here looks at the disk. "//" is not folded and
// ".." is an ordinary name; callers that need either resolved normalise first.

// The text after the last separator: "b" for "a/b", "" for "a/" and "/", path itself when it has
// no separator.
std::string NameOf(std::string_view path);
// The text before the last separator, without it: "a" for "a/b", "/" for "/b", "" when there is no
// separator.
std::string FolderOf(std::string_view path);
// The text up to and including the last separator: "a/" for "a/b", "" when there is no separator.
std::string FolderWithDelim(std::string_view path);
// The folder that holds the item path names, trailing separators ignored: "a" for "a/b/", "/"
// for "/b", "." for a bare name.
std::string ParentOf(std::string_view path);
// The item's own name, trailing separators ignored: "b" for "a/b/", "" for "/".
std::string LastComponent(std::string_view path);
// path without separators at its end; "/" (and "//"...) become "/", "" stays "".
std::string WithoutTrailingSlashes(std::string_view path);
// path with one separator at its end ("a" and "a/" give "a/"); "" stays "".
std::string WithTrailingSlash(std::string_view path);
// name inside folder with one separator between: "a/n" for "a" or "a/", "/n" for "/", name
// itself for an empty folder.
std::string JoinPath(std::string_view folder, std::string_view name);
// The extension of the last component, from its last "." on ("" when it has none).
std::string ExtensionOf(std::string_view path);

// The current user's home folder: $HOME when set, else the user database's entry; "" when
// neither gives one.
std::string HomeFolder();

}  // namespace tessary
