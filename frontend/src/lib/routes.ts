/** Titles of the signed-in frame's pages. */

/** The header's title and description for a path. */
export function pageTitle(pathname: string): [string, string] {
  if (pathname === '/instances' || pathname.startsWith('/instances/')) return ['我的实例', '实例状态、监控与远程终端'];
  switch (pathname) {
    case '/files':
      return ['我的文件', '云端文件与目录管理'];
    case '/environments':
      return ['我的环境', '已保存的环境与跨区迁移'];
    case '/transport':
      return ['传输任务', '上传、下载与导入进度'];
    case '/storage-plan':
      return ['网盘套餐', '网盘扩容、续费与自动续费'];
    case '/billing':
      return ['账单明细', '余额、消费与Pellix流水'];
    case '/recharge':
      return ['充值', '余额充值与扫码支付'];
    default:
      return ['偏好设置', '外观、传输与应用设置'];
  }
}
