// FormStreams.h - storing a form and its components as a form (text or binary).
// And loading them back, driven by the published-property tables alone.
#pragma once

#include <string>
#include <string_view>

#include "vcl/Classes.h"
#include "vcl/form/FormText.h"
#include "platform/base/Result.h"

// The form is the root component; the components it owns are stored inside it, in the order
// it owns them. Every class must be registered (ClassRegistry.h): a stored form names classes,
// and the form's own class names the handlers of its events.
//
// Storing, for the form and then each component, takes the published properties in position
// order, each through its reader: a Boolean or integer entry unless its value is the entry's
// default, a double always (so that -0.0 survives as itself), a string unless it is empty, an
// event when a handler is bound (by the name of the form's published handler), and an object
// that a property holds as that object's own properties under the property's name
// ("AnalogOut.Output01"). The name goes into the object's line (an object without a name has
// none); an entry that is not stored, or that cannot be written back, is left out. Lines go to
// the writer as they are made: no tree of the form is built.
//
// Loading takes either format, told apart by the binary one's signature. It reads the whole
// form once to check it against the tables: the syntax, the classes,
// each property's name, its value's type and range, each handler's name, and that no two
// components share a name (nor one with the form or a component it already owns); an object
// that an ancestor form or a frame holds (inherited, inline) is refused, since this host holds
// neither, and an order index is taken as the place the form gives the component already. A
// form with any fault changes nothing and gives an error that names the file and the place (line
// and column, or a binary form's offset). Only then does it read the form again, line by line,
// keeping none: it names the form, and construct each component with the form as owner (and parent, for
// a control on a form that is a windowed control), name it, and assign each property the form
// holds, in the order the form holds it: through the entry's writer with the entry's index, an
// event by storing the handler, and a nested property through the writer of the object that
// the owning property's reader gives, never by replacing that object. Nothing runs after the
// last property; properties the form does not hold keep what construction gave them.
namespace Vcl {

Platform::TStatus WriteForm(TComponent& root, FormText::TFormSink& sink);
Platform::TResult<std::string> WriteForm(TComponent& root, FormText::TFormat format);
Platform::TResult<std::string> WriteFormText(TComponent& root);
// `text` in either format.
Platform::TStatus ReadFormText(TComponent& root, std::string_view text, std::string_view fileName,
                               const FormText::TLimits& limits = {});
// Loading's check alone: the error ReadFormText would give, `root` left as it is.
Platform::TStatus CheckFormText(TComponent& root, std::string_view text, std::string_view fileName,
                                const FormText::TLimits& limits = {});

// The same with a file, named in errors as `path` is given. A file larger than the limit is
// refused before it is read; writing replaces the file at once (Platform::ReplaceFileContents),
// so that a failed write leaves the old one.
Platform::TStatus WriteFormFile(TComponent& root, const std::string& path,
                                FormText::TFormat format = FormText::TFormat::Text);
Platform::TStatus ReadFormFile(TComponent& root, const std::string& path, const FormText::TLimits& limits = {});
// The bytes of a form file (either format), refused when it is larger than the limit.
Platform::TResult<std::string> ReadFormFileText(const std::string& path, const FormText::TLimits& limits = {});

}  // namespace Vcl
