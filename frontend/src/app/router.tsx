import { createBrowserRouter, Navigate } from 'react-router';
import { SignedInFrame } from '../components/SignedInFrame';
import { LoginPage } from '../pages/LoginPage';
import { Placeholder } from '../pages/Placeholder';

/** The routes of the page; the files and instance pages live in the frame itself. */
export function createAppRouter() {
  return createBrowserRouter([
    { path: '/login', element: <LoginPage /> },
    {
      path: '/',
      element: <SignedInFrame />,
      children: [
        { index: true, element: <Navigate to="/files" replace /> },
        { path: 'files', element: null },
        { path: 'instances/*', element: null },
        { path: 'environments', element: <Placeholder name="我的环境" /> },
        { path: 'transport', element: <Placeholder name="传输任务" /> },
        { path: 'storage-plan', element: <Placeholder name="网盘套餐" /> },
        { path: 'billing', element: <Placeholder name="账单明细" /> },
        { path: 'recharge', element: <Placeholder name="充值" /> },
        { path: 'setting', element: <Placeholder name="偏好设置" /> },
      ],
    },
    { path: '*', element: <Navigate to="/login" replace /> },
  ]);
}
