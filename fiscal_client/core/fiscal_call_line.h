// One caller at a time for one fiscal module. A module that works one operation at a time keeps
// a second request waiting in its own queue while our receive time-out for it already runs, and
// a sale it registers after that time-out is held in doubt though nothing went wrong. Callers
// therefore wait their turn here, in arrival order, and each call's time-outs start only once
// it is served. Lives on the event loop.
#pragma once

#include <QCoroTask>
#include <QObject>

#include <cstddef>
#include <deque>
#include <memory>

namespace kelmor {

class FiscalCallLine;

// A caller waiting in the line; the line keeps only a weak reference, so a caller that is gone
// is passed over.
class FiscalCallTicket final : public QObject {
    Q_OBJECT
public:
    ~FiscalCallTicket() override;

signals:
    void granted();

private:
    friend class FiscalCallLine;
    std::weak_ptr<FiscalCallLine> line_;
    bool given_ = false;  // the turn is this caller's
    bool taken_ = false;  // and the caller took it
};

// Made with std::make_shared.
class FiscalCallLine final : public std::enable_shared_from_this<FiscalCallLine> {
public:
    // The turn of one caller; it ends when the object goes, and the next caller is let in.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : line_(std::move(other.line_)) {}
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class FiscalCallLine;
        explicit Turn(std::shared_ptr<FiscalCallLine> line) : line_(std::move(line)) {}
        void end();
        std::shared_ptr<FiscalCallLine> line_;
    };

    // Resumes once every caller that came earlier has ended its turn.
    QCoro::Task<Turn> take();
    // Callers waiting, not counting the one being served.
    std::size_t waiting() const;

private:
    friend class FiscalCallTicket;
    // The turn ended: the next caller still waiting is let in, from the event loop rather than
    // from inside the call that just ended.
    void pass();

    bool busy_ = false;
    std::deque<std::weak_ptr<FiscalCallTicket>> queue_;
};

}  // namespace kelmor
