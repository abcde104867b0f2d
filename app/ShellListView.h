#pragma once

#include <QComboBox>
#include <QStackedWidget>
#include <QString>
#include <QTimer>

class QFileSystemModel;
class QItemSelectionModel;
class QListView;
class QTreeView;
class QAbstractItemView;
class QModelIndex;

namespace tessary {

enum class TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

// The folder to show at start: the user's Desktop folder when it exists, else the home folder.
QString DesktopFolder();

// A shell-style list of one folder's folders and files (hidden items not listed), sorted, in one
// of four view styles, with the items' names editable in place; opening a folder shows it.
//
// The selected item is the current item while it is highlighted, listed in the shown folder and
// still on disk, however it became current (mouse, keyboard, program). Showing another folder and
// renaming an item in place drop the selection; SelectionChanged tells of every change that may
// alter it.
class TShellListView : public QStackedWidget {
    Q_OBJECT
  public:
    explicit TShellListView(QWidget* parent = nullptr);
    ~TShellListView() override;

    void SetFolder(const QString& folder);
    QString Folder() const { return folder_; }
    // Full path of the selected item, "" when none is selected.
    QString SelectedPath() const;
    // The selected item's name within its folder, "" when none is selected.
    QString SelectedDisplayName() const;
    bool HasSelection() const;
    void SelectPath(const QString& path);
    void ClearSelection();
    // Ends an edit of an item's name in place, as leaving the editor would (the rename is made).
    void FinishEditing();
    // A read-only list renames nothing.
    void SetReadOnly(bool readOnly);
    // Reads the shown folder again (the nearest existing parent when it has gone).
    void Refresh();
    void Up();
    void SetViewStyle(TViewStyle style);
    TViewStyle ViewStyle() const { return style_; }
    void SetColor(const QColor& color);
    QColor Color() const;
    QAbstractItemView* CurrentView() const;
    // Both views, the details view first (for the window's tab order).
    QList<QAbstractItemView*> Views() const;
    QFileSystemModel* Model() const { return model_; }

  signals:
    void SelectionChanged();
    void FolderChanged(const QString& folder);
    // An item that is not a folder was opened (Enter or a double click).
    void FileOpened(const QString& path);

  private:
    void Opened(const QModelIndex& index);
    // The name column: as wide as the longest name shown, or as the room the other columns
    // leave when that is more.
    void FitColumns();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The current item when it is highlighted, listed in the shown folder and on disk, else
    // invalid.
    QModelIndex SelectedIndex() const;

    QFileSystemModel* model_;
    QTreeView* report_;
    QListView* icons_;
    QItemSelectionModel* selection_;
    QTimer fitTimer_;
    QString folder_;
    TViewStyle style_ = TViewStyle::vsReport;
};

// The folder box: the shown folder and its ancestors (the root first), then the places a user
// goes to most (Home, Desktop, Documents) and the mounted volumes. Its text is the shown
// folder's path; a folder's path typed there (absolute, from "~", or relative to the shown
// folder) and confirmed with Enter is chosen too, anything else puts the shown path back.
class TShellComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit TShellComboBox(QWidget* parent = nullptr);
    void SetFolder(const QString& folder);
    // The path of the shown folder, "" when there is none.
    QString Path() const;

  signals:
    void FolderChosen(const QString& folder);

  private:
    void AddPlaces();
    void PathTyped();

    bool filling_ = false;
    QString folder_;
};

}  // namespace tessary
