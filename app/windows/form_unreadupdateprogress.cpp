#include "windows/form_unreadupdateprogress.h"

#include <QProgressBar>
#include <QVBoxLayout>

Tform_unreadupdateprogress::Tform_unreadupdateprogress(QWidget *owner)
    : QDialog(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("form_unreadupdateprogress");
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setTextVisible(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(ProgressBar1);
    resize(220, 24);
}
