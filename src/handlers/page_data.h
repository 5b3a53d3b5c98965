#pragma once
// Filling a page's template names (template_names.h) from its TemplateData.

#include <string_view>

#include "handlers/template_data.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace handlers {

// Fills dict, the base file's dictionary, with data, the <title> and meta description of
// page_file, and the include dictionary of the page file ({{>PAGE}}) with data again: ctemplate
// include dictionaries do not inherit their parent's values.
void fill_page_data(ctemplate::TemplateDictionary& dict, const TemplateData& data, std::string_view page_file);

}  // namespace handlers
