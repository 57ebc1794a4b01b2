// The section loops of the plain-text renderer over any table of section writers: the document
// text and the preview blocks. `buildersAt` makes the writers of one document for a renderer
// (the preview narrows widened lists) writing into a given text.
#pragma once

#include "printing/src/render/plain_text_renderer.h"

#include <functional>
#include <string>
#include <vector>

namespace kelmor::plain_text {

using BuildersAt =
    std::function<PlainTextRenderer::SectionBuilders(const PlainTextRenderer&, std::string& out)>;

std::string renderSections(const PlainTextRenderer& renderer,
                           const std::vector<ResolvedSection>& sections,
                           const BuildersAt& buildersAt);

std::vector<PreviewBlock> previewBlocks(const PlainTextRenderer& renderer,
                                        const std::vector<ResolvedSection>& sections,
                                        const BuildersAt& buildersAt);

}  // namespace kelmor::plain_text
