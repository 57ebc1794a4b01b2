// A temporary folder removed with the fixture; tests put real files (databases, logs) there.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <string>

namespace kelmor::test {

class TempDir {
public:
    TempDir() : dir_(QDir::tempPath() + "/kelmor-test-XXXXXX") {}
    std::string path() const { return dir_.path().toStdString(); }
    QString qpath() const { return dir_.path(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

private:
    QTemporaryDir dir_;
};

}  // namespace kelmor::test
