#include "library.h"

#include <fcntl.h>

#include "platform/rootfs.h"
#include "storage.h"

namespace tolvo {

result<std::unique_ptr<sharedLibrary>> loadSharedLibrary(const rootfs::root& root) {
    auto lib = std::make_unique<sharedLibrary>();
    lib->root = &root;
    auto [f, err] = root.openFile(libraryFileName, O_RDONLY, 0);
    if (err.kind() == errKind::notExist) return {std::move(lib), {}};
    if (err) return {nullptr, err};
    std::string content;
    char buf[65536];
    for (;;) {
        auto r = f->Read(std::span<char>(buf, sizeof buf));
        content.append(buf, r.n);
        if (content.size() > maxLibraryBytes) return {nullptr, errLibraryTooLarge};
        if (r.err.is(errEOF)) break;
        if (r.err) return {nullptr, r.err};
    }
    f->close();
    libraryFile file;
    if (json::decode(content, file)) return {nullptr, errLibraryInvalid};
    if (file.Collections) lib->collections = std::make_shared<collectionMap>(std::move(*file.Collections));
    if (file.Rundowns) lib->rundowns = std::make_shared<rundownMap>(std::move(*file.Rundowns));
    if (file.Trash) lib->trash = std::make_shared<trashMap>(std::move(*file.Trash));
    return {std::move(lib), {}};
}

// TODO: collections, rundowns and the trash are not served yet.
void sharedLibrary::serve(http::ResponseWriter& w, http::request& r, service& s, std::string_view op) {
    (void)r;
    (void)s;
    (void)op;
    w.Header().set("Content-Type", "application/json");
    http::plainError(w, 404, "404 page not found");
}

error sharedLibrary::persistLocked(std::shared_ptr<const collectionMap> c, std::shared_ptr<const rundownMap> r,
                                   std::shared_ptr<const trashMap> t) {
    libraryFile file{*c, *r, *t};
    auto [encoded, err] = json::encode(file);
    if (err) return err;
    if (encoded.size() > maxLibraryBytes) return errLibraryLimit;
    if (auto werr = replaceFile(*root, libraryFileName, encoded)) return werr;
    collections = std::move(c);
    rundowns = std::move(r);
    trash = std::move(t);
    return {};
}

}  // namespace tolvo
