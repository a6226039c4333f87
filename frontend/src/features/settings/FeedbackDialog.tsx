import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { toast } from '../../lib/notify';
import { logFailure, reportFailure, runAction } from '../../lib/action';
import { useFileDrop } from '../../shared/useFileDrop';
import { DROP_TARGET_ATTRIBUTE } from '../../lib/fileDrop';
import { Button, Checkbox, Dialog, Field } from '../../ui';
import { feedbackApi, type Screenshot } from './api';
import { MAX_SCREENSHOTS, screenshotIntake, withinRoom } from './rules';
import s from './settings.module.css';

export const FEEDBACK_DROP_TARGET = 'feedback-screenshots';

interface Attached extends Screenshot {
  key: string;
  size: number;
}

let nextKey = 0;
const keyed = (shot: Screenshot, size: number): Attached => ({ ...shot, key: `shot-${++nextKey}`, size });

function readLocalFile(file: File): Promise<Attached> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      const comma = url.indexOf(',');
      resolve(keyed({ filename: file.name, contentType: file.type, dataBase64: comma >= 0 ? url.slice(comma + 1) : url }, file.size));
    };
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The feedback form: a description, up to five screenshots and today's log. */
export function FeedbackDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [description, setDescription] = useState('');
  const [shots, setShots] = useState<Attached[]>([]);
  const [includeLogs, setIncludeLogs] = useState(true);
  const [reading, setReading] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  // The form is mounted afresh for each opening (its parent keys it); a read
  // still running from an earlier opening finds its form gone and drops what it read.
  const alive = useRef(true);
  const shotsRef = useRef<Attached[]>([]);
  const readingRef = useRef(false);
  useEffect(() => {
    shotsRef.current = shots;
  }, [shots]);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  /** Runs one read batch at a time; what it reads is attached only if the dialog was not reopened meanwhile. */
  const batch = async (work: (add: (shot: Attached) => void) => Promise<void>) => {
    if (readingRef.current) return;
    readingRef.current = true;
    setReading(true);
    const add = (shot: Attached) => {
      if (!alive.current) return;
      shotsRef.current = shotsRef.current.length >= MAX_SCREENSHOTS ? shotsRef.current : [...shotsRef.current, shot];
      setShots(shotsRef.current);
    };
    try {
      await work(add);
    } finally {
      readingRef.current = false;
      if (alive.current) setReading(false);
    }
  };

  const loadPaths = (paths: string[]) =>
    batch(async (add) => {
      const wanted = paths.filter((p) => p.trim() !== '');
      const { take, message } = withinRoom(wanted, shotsRef.current.length);
      if (message) toast.warning(message);
      for (const path of take) {
        if (!alive.current) return;
        try {
          const shot = await feedbackApi.load(path);
          add(keyed(shot, Math.floor((shot.dataBase64.length * 3) / 4)));
        } catch (err) {
          reportFailure({ name: 'feedback.load', fallback: '读取图片失败', showText: true }, err);
        }
      }
    });

  const loadFiles = (files: File[]) =>
    batch(async (add) => {
      const { take, messages } = screenshotIntake(files, shotsRef.current.length);
      for (const m of messages) toast.warning(m);
      for (const file of take) {
        if (!alive.current) return;
        try {
          add(await readLocalFile(file));
        } catch (err) {
          logFailure('feedback.read-local', err);
          toast.error(`读取 ${file.name} 失败`);
        }
      }
    });

  const pick = async () => {
    if (shotsRef.current.length >= MAX_SCREENSHOTS) {
      toast.warning(`最多附 ${MAX_SCREENSHOTS} 张截图`);
      return;
    }
    const picked = await runAction({ name: 'feedback.pick', fallback: '打开文件选择器失败' }, () => feedbackApi.pick());
    if (picked.ok && picked.value.length > 0) await loadPaths(picked.value);
  };

  useFileDrop(FEEDBACK_DROP_TARGET, (paths) => {
    if (open) void loadPaths(paths);
  });

  const onPaste = (event: ClipboardEvent) => {
    const files = Array.from(event.clipboardData.files).filter((f) => f.type.startsWith('image/'));
    if (files.length === 0) return;
    event.preventDefault();
    void loadFiles(files);
  };
  const onDrop = (event: DragEvent) => {
    const files = Array.from(event.dataTransfer.files);
    if (files.length === 0) return;
    event.preventDefault();
    void loadFiles(files);
  };

  const submit = async () => {
    const text = description.trim();
    if (text === '') {
      toast.error('请填写问题描述');
      return;
    }
    setSubmitting(true);
    const sent = await runAction({ name: 'feedback.submit', fallback: '反馈提交失败', showText: true }, () =>
      feedbackApi.submit(
        text,
        includeLogs,
        shots.map(({ filename, contentType, dataBase64 }) => ({ filename, contentType, dataBase64 })),
      ),
    );
    setSubmitting(false);
    if (!sent.ok) return;
    toast.success('反馈已提交，感谢反馈');
    onClose();
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      busy={submitting}
      size="medium"
      title="问题反馈"
      description="描述遇到的问题，可附上截图与今日日志，帮助我们更快定位"
      body={
        <div className={s.feedbackBody}>
          <Field label="问题描述">
            <textarea
              rows={5}
              value={description}
              placeholder="遇到什么问题？如何复现？（支持直接粘贴截图）"
              onChange={(e) => setDescription(e.target.value)}
              onPaste={onPaste}
            />
          </Field>
          <div
            className={s.dropArea}
            {...{ [DROP_TARGET_ATTRIBUTE]: FEEDBACK_DROP_TARGET }}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
          >
            <button type="button" className={s.dropButton} disabled={reading || submitting} onClick={() => void pick()}>
              {reading ? '正在读取截图…' : `点击选择、拖入或直接粘贴截图（最多 ${MAX_SCREENSHOTS} 张，单张不超过 5MB）`}
            </button>
            {shots.length > 0 && (
              <ul className={s.shots} aria-label="已附截图">
                {shots.map((shot) => (
                  <li key={shot.key}>
                    <img src={`data:${shot.contentType};base64,${shot.dataBase64}`} alt={shot.filename} />
                    <Button
                      variant="link"
                      aria-label={`移除 ${shot.filename}`}
                      onClick={() => setShots((list) => list.filter((x) => x.key !== shot.key))}
                    >
                      移除
                    </Button>
                  </li>
                ))}
              </ul>
            )}
          </div>
          <div className={s.row}>
            <div className={s.rowText}>
              <Checkbox label="附上今日日志" checked={includeLogs} onChange={setIncludeLogs} />
              <span className={s.rowHint}>仅包含今天的客户端日志，用于排查问题</span>
            </div>
          </div>
        </div>
      }
    >
      <Button disabled={submitting} onClick={onClose}>
        取消
      </Button>
      <Button
        variant="primary"
        disabled={submitting || reading || description.trim() === ''}
        onClick={() => void submit()}
      >
        提交反馈
      </Button>
    </Dialog>
  );
}
